// Datagrams from a console (or anyone on the show network) on the OSC follower's socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/osc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::console;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto msgs = osc_decode_packet(bytes);
  if (!msgs) return 0;
  // What decodes must encode and decode to the same messages.
  for (const OscMessage& m : *msgs) {
    if (m.address.size() > size) __builtin_trap();
    auto again = _osc_dec(_osc_enc(m));
    if (!again || again->address != m.address || again->args.size() != m.args.size()) __builtin_trap();
  }
  return 0;
}
