// The Host and Origin rules over arbitrary header text: "<host>\n<origin>".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/access_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view host = in.substr(0, nl);
  std::string_view origin = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  using namespace tess::http;
  bool host_ok = _host_ok(host);
  bool origin_ok = _origin_ok(origin, host);
  std::string part = _host_part(host);
  // A local page origin always passes the origin rule; an address literal always passes the host rule.
  if (_local_page_origin(origin) && !origin_ok) std::abort();
  if (is_ip_literal(part) && !host_ok) std::abort();
  if (is_local_address(part) && !is_ip_literal(part)) std::abort();
  return 0;
}
