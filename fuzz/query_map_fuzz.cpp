#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  auto q = tess::http::parse_query(target);
  // Every decoded value is valid UTF-8 (the decoder replaces bad bytes).
  for (const auto& [k, v] : q) {
    for (size_t i = 0; i < v.size();) {
      const size_t len = tess::utf8_sequence_at(v, i);
      if (len == 0) __builtin_trap();
      i += len;
    }
  }
  return 0;
}
