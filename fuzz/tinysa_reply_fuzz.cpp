// tinySA console bytes: the answer-line split and the scan point parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "spectrum/drivers/tinysa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto lines = tess::spectrum::_tinysa_answer_lines(text, "scan 470000000 608000000 290 3");
  auto trace = tess::spectrum::_tinysa_scan_points(lines);
  tess::spectrum::analyze_window(trace, {500e6, 500.3e6});
  tess::spectrum::_downsample(trace, 48);
  return 0;
}
