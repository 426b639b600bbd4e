// Datagrams on the G3 port: the line grammar, the working record and the channel record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/sennheiser_g3/g3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::sennheiser_g3;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Two bursts into one record, as a unit's stream accumulates.
  G3Raw raw;
  const size_t half = bytes.size() / 2;
  fold_burst(raw, std::string_view(bytes).substr(0, half));
  const BurstResult r = fold_burst(raw, std::string_view(bytes).substr(half));
  if (r.hard && !r.got_data) __builtin_trap();
  static auto client = [] {
    G3Options o;
    o.sweep = false;
    o.max_unknown = 8;  // small, so the bound is reached at once
    o.net.local_ifaces = [] { return std::vector<tess::backends::Adapter>{}; };
    o.net.host_name_addrs = [] { return std::vector<std::string>{}; };
    return std::make_shared<SennheiserG3Client>(o);
  }();
  client->handle_datagram("10.0.0." + std::to_string(size % 200), bytes, 1.0);
  const tess::Json table = client->get_status();
  if (table.size() > 8) __builtin_trap();
  (void)table.dump();
  G3Peaks peaks;
  const tess::Json c = to_wire(finalize(raw, G3Cal{}, peaks));
  (void)c.dump();  // throws on text that is not UTF-8
  for (const char* k : {"rf_level", "audio_level"}) {
    const auto& v = c[k];
    if (v.is_number() && (v.get<int>() < 0 || v.get<int>() > 100)) __builtin_trap();
  }
  if (c["battery"].is_number() && (c["battery"].get<int>() < 0 || c["battery"].get<int>() > 5)) __builtin_trap();
  return 0;
}
