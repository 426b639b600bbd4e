// The simulated Shure unit reads whatever a client sends on 2202 and on the discovery port:
// framing, command replies and the SLP request check must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/shure/shure_unit.h"
#include "sim/shure/slp.h"

namespace {

tess::sim::shure::Unit make(const char* json) {
  tess::sim::UnitDef def;
  def.def = tess::sim::Json::parse(json);
  def.id = "u";
  def.family = "shure";
  return tess::sim::shure::Unit::from_def(def);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::sim::shure::Unit units[] = {
      make(R"({"model": "AD4Q", "ip": "10.0.0.1"})"), make(R"({"model": "ULXD4D", "ip": "10.0.0.2"})"),
      make(R"({"model": "P10T", "ip": "10.0.0.3"})"), make(R"({"model": "SBC220", "ip": "10.0.0.4"})")};
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  tess::sim::shure::shure_request_xid(bytes);
  std::string buf = bytes;
  const auto messages = tess::sim::shure::take_messages(buf);
  for (auto& u : units) {
    for (const auto& m : messages) {
      const auto r = u.handle(m, 1.0);
      for (const auto* list : {&r.to_sender, &r.to_all}) {
        for (const auto& line : *list) {
          // Every reply is one frame: a client reading it must see exactly one message.
          if (line.rfind("< ", 0) != 0 || line.find('<', 1) != std::string::npos || line.find('>') != line.size() - 3 ||
              line.substr(line.size() - 2) != "\r\n") {
            __builtin_trap();
          }
        }
      }
    }
    u.samples(1.0);
  }
  return 0;
}
