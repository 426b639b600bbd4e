// RF Explorer serial bytes: the configuration reply and the "$S" sweep packet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "spectrum/drivers/rf_explorer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = tess::spectrum::_rfe_parse_config(bytes);
  auto trace = tess::spectrum::_rfe_parse_sweep(bytes, cfg, 470e6, 480e6);
  tess::spectrum::_peak_decimate(trace, 50);
  return 0;
}
