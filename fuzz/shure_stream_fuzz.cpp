// Bytes from a unit's control port: cut into messages and applied to a unit's record.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backends/shure/shure_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::shure;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the model, so charger, transmitter and receiver paths all run.
  static const char* models[] = {"ULXD4", "AD4Q", "SBC450", "P10T"};
  ShureDevice dev;
  dev.model = models[size ? data[0] % 4 : 0];
  std::string buffer;
  double now = 0;
  // Reads of varying size, as a socket would hand them over.
  size_t at = 0, step = 1;
  while (at < bytes.size()) {
    const auto piece = bytes.substr(at, step);
    for (const auto& msg : parse_stream(buffer, piece)) {
      try {
        handle_message(dev, msg, now);
      } catch (const std::invalid_argument&) {
      }
      now += 0.1;
    }
    if (buffer.size() > STREAM_BUFFER_MAX) __builtin_trap();
    at += piece.size();
    step = step * 3 % 4093 + 1;
  }
  for (const auto& [n, ch] : dev.channels) {
    if (n < 1 || n > MAX_CHANNEL) __builtin_trap();
    const auto a = ch.rec.audio_level.number();
    if (!a || *a < 0 || *a > 100) __builtin_trap();
  }
  return 0;
}
