// Readers of the process environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tess::core {

// The variable's text; nullopt when it is not set (an empty value is set).
inline std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
// The same, with an empty value counted as not set.
inline std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace tess::core
