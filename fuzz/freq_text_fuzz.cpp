// Receiver-reported texts: frequency words and model names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rf/band_profiles.h"
#include "rf/freq_plan.h"

// A trap marks the input as a failure. The text may hold any bytes and has no terminator, so its
// length travels in the view.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tess::rf::Hz hz = tess::rf::_freq_hz(text);
  if (hz > tess::rf::MAX_RF_HZ || hz < -tess::rf::MAX_RF_HZ) __builtin_trap();
  // Whole-kHz frequencies survive the text form.
  if (hz > 0 && hz % 1000 == 0 && tess::rf::_freq_hz(tess::rf::freq_text(hz)) != hz) __builtin_trap();
  // A key that series_key returns must be one find_series knows.
  if (auto key = tess::rf::series_key(text); key && tess::rf::find_series(*key) == nullptr) __builtin_trap();
  (void)tess::rf::band_for(text, hz, "US");
  return 0;
}
