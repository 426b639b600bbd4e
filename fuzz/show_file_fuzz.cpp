// Show files come from anywhere (mail, USB sticks): the reader must refuse or accept any
// bytes without crashing, and what it accepts must be a checked show object.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "show/show_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = tess::show::read_show_text(std::string_view(reinterpret_cast<const char*>(data), size));
  // Accepted with no reason given, or refused with one; never both, never neither.
  if (read.ok != read.error.empty()) __builtin_trap();
  if (read.ok && (!read.doc.is_object() || !read.doc.contains("tsq"))) __builtin_trap();
  return 0;
}
