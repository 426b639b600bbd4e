// Messages of the site's tree as a broker (or anyone who got a login) hands them over: the
// first line is the topic, the rest the payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "site/site_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tess::site;
  static SiteView view;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t nl = bytes.find('\n');
  const std::string topic = "tessarine/fest/" + bytes.substr(0, nl);
  const std::string payload = nl == std::string::npos ? std::string() : bytes.substr(nl + 1);
  view.take("fest", topic, payload, 1.0);
  if (view.station_count() > SiteView::MAX_STATIONS) __builtin_trap();
  const auto strips = view.strips(2.0, 2.0);
  for (const auto& s : strips)
    if (s["channels"].get<size_t>() > SiteView::MAX_CHANNELS) __builtin_trap();
  for (const auto& c : view.carriers("")) (void)view.stage(c.station);
  (void)view.other_alarms("");
  return 0;
}
