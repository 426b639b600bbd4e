// TV Query replies: any bytes; every station kept must be a UHF channel with real coordinates.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rf/text_fields.h"
#include "rf/tv_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const auto& s : tess::rf::_parse(tess::rf::utf8_drop_invalid(raw)))
    if (s.rf_chan < 14 || s.rf_chan > 36 || !std::isfinite(s.lat) || !std::isfinite(s.lon)) std::abort();
  return 0;
}
