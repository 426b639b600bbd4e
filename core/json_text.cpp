#include "core/json_text.h"

#include <nlohmann/json.hpp>

namespace tess {

std::string to_json_text(const Json& value) {
  // nlohmann writes the compact form with ASCII escapes; widen the separators outside strings.
  // Written through a pointer into room for the worst case: a /status reply is hundreds of
  // kilobytes, and a checked append per character was a tenth of its cost.
  const std::string compact = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.resize(compact.size() * 2);
  char* w = out.data();
  bool in_string = false;
  bool escaped = false;
  for (const char c : compact) {
    *w++ = c;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      *w++ = ' ';
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  if (out.capacity() - out.size() > 4096) out.shrink_to_fit();  // replies are cached: no idle half
  return out;
}

}  // namespace tess
