// Uploaded photos are outside bytes: the frame reader must stay inside any buffer.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "show/jpeg_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = tess::show::jpeg_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (got && !(got->is_array() && (got->size() == 2 || got->size() == 6))) __builtin_trap();
  return 0;
}
