// MIDI bytes from an A&H desk on TCP 51325, in chunks as they arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/scene_feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::console;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AhFeed feed;
  for (size_t at = 0; at < bytes.size(); at += 7)
    for (long long n : feed.feed(std::string_view(bytes).substr(at, 7)))
      if (n < 1 || n > 127 * 128 + 128) __builtin_trap();
  return 0;
}
