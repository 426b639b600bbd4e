// Bytes from a Yamaha desk on the RCP connection, in chunks as they arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/scene_feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::console;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  YamahaFeed feed;
  feed.lockstep = size % 2;
  // Start as a known desk half of the time, so the scene and title lines are reached.
  if (size % 3) feed.feed(size % 5 ? "OK devinfo productname \"TF5\"\n" : "OK devinfo productname \"DSP-RX\"\n");
  try {
    for (size_t at = 0; at < bytes.size(); at += 97) feed.feed(std::string_view(bytes).substr(at, 97));
  } catch (const std::runtime_error&) {
    // an empty product name ends the connection
  }
  if (feed.buffer.size() > RCP_BUFFER_MAX + 97) __builtin_trap();
  return 0;
}
