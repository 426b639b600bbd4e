// Scan files of handheld analysers: any bytes, fed in pieces whose sizes come from the input.
// The trace must stay bounded, ascending and within the binning it reports.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rf/plan_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  tess::rf::ScanReader reader;
  const std::size_t piece = size ? 1 + data[0] % 61 : 1;
  for (std::size_t at = 0; at < raw.size(); at += piece) reader.feed(raw.substr(at, piece));
  const tess::rf::ScanTrace t = reader.finish();
  if (t.pts.size() > tess::rf::SCAN_BINS_MAX || t.pts.size() > t.rows) std::abort();
  for (std::size_t i = 0; i < t.pts.size(); ++i) {
    if (!std::isfinite(t.pts[i].second) || t.pts[i].first <= 0) std::abort();
    if (i && t.pts[i - 1].first >= t.pts[i].first) std::abort();
    if (!t.level_at(t.pts[i].first)) std::abort();
  }
  return 0;
}
