// Walk test recordings: from this computer's folder, and from show files made elsewhere.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "monitor/walk_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto r = tess::monitor::parse_walk_text(text, "walk-20261221-000000");
    // Every channel has one value per tick in every column.
    const size_t n = r["t"].size();
    for (const auto& s : r["series"])
      for (const auto& [k, col] : s.items())
        if (col.size() != n) __builtin_trap();
    if (r["series"].size() != r["channels"].size() || r["dropouts"].size() != r["channels"].size()) __builtin_trap();
  } catch (const std::runtime_error&) {
    // not a recording: refused
  }
  return 0;
}
