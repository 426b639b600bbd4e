// Datagrams on the mDNS port: only responses that name an SSC service count.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backends/sennheiser_ssc/ssc_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::backends::sennheiser_ssc;
  if (size > MDNS_DATAGRAM_MAX) return 0;
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  const bool ssc = is_ssc_answer(d);
  if (ssc && (size <= 12 || !(data[2] & 0x80) || d.find("_ssc") == std::string_view::npos)) __builtin_trap();
  // A service name taken from the datagram makes a query that is never an answer itself.
  const std::string q = mdns_query(std::string(d.substr(0, 200)));
  if (is_ssc_answer(q) || q.size() < 17) __builtin_trap();
  return 0;
}
