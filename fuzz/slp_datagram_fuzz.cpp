// Datagrams on the SLP port, and the identity reply of the TCP sweep.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "backends/shure/shure_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::shure;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> local = {"10.0.0.1"};
  const SlpAnswer a = handle_datagram(bytes, "10.0.0.5", local);
  if (a.kind != SlpAnswer::Kind::ignore && a.unit.ip.empty()) __builtin_trap();
  if (a.unit.cid.size() > 36) __builtin_trap();
  parse_identity_reply("10.0.0.5", bytes.substr(0, 2048));
  return 0;
}
