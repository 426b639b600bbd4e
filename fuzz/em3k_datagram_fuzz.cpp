// Datagrams on the EM 3732-II ports: the answer check and the fields read from it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/sennheiser_3k/em3k_client.h"
#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::sennheiser_3k;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The client's table from many senders: bounded, and always valid JSON.
  static auto client = [] {
    Em3kOptions o;
    o.sweep = false;
    o.max_unknown = 8;  // small, so the bound is reached at once
    o.net.local_ifaces = [] { return std::vector<tess::backends::Adapter>{}; };
    o.net.host_name_addrs = [] { return std::vector<std::string>{}; };
    return std::make_shared<Sennheiser3kClient>(o);
  }();
  static double now = 0;
  now += 0.3;
  client->handle_datagram("10.0." + std::to_string(size % 7) + "." + std::to_string(size % 251), bytes, now);
  const tess::Json table = client->get_status();
  if (table.size() > 8) __builtin_trap();
  (void)table.dump();
  const auto a = parse(bytes);
  if (!a) return 0;
  if (bytes.size() < 6 || (a->channel != "1" && a->channel != "2")) __builtin_trap();
  if (a->name) (void)tess::Json(*a->name).dump();  // throws on text that is not UTF-8
  const int rf = rf_level(a->rf), af = audio_level(a->af, a->peak);
  if (rf < 0 || rf > 100 || af < 0 || af > 100) __builtin_trap();
  return 0;
}
