#include "core/json_text.h"

#include <nlohmann/json.hpp>

namespace tess {

std::string to_json_text(const Json& value) {
  // nlohmann writes the compact form with ASCII escapes; widen the separators outside strings.
  const std::string compact = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + compact.size() / 8);
  bool in_string = false;
  bool escaped = false;
  for (char c : compact) {
    out.push_back(c);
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
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace tess
