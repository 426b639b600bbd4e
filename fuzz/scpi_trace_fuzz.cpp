// SCPI analyser replies: trace values with or without a definite-length block header.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "spectrum/drivers/scpi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  try {
    auto v = tess::spectrum::_scpi_trace_values(reply);
    if (v.empty()) __builtin_trap();  // an empty trace must fail, never succeed
  } catch (const std::runtime_error&) {
  }
  tess::spectrum::_scpi_trace_query(reply);
  tess::spectrum::_scpi_split_addr(reply);
  return 0;
}
