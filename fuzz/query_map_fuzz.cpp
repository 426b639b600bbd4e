#include <cstddef>
#include <cstdint>
#include <string>

#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  auto q = tess::server::parse_query(target);
  // Every decoded value is valid UTF-8 (the decoder replaces bad bytes).
  for (const auto& [k, v] : q) {
    for (size_t i = 0; i < v.size();) {
      unsigned char b = static_cast<unsigned char>(v[i]);
      size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > v.size()) __builtin_trap();
      i += len;
    }
  }
  return 0;
}
