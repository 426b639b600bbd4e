// Small ASCII text helpers every folder uses. Blanks are the C locale's: space, tab, line
// feed, vertical tab, form feed and carriage return.
#pragma once

#include <string>
#include <string_view>

namespace tess::core {

constexpr bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// s without blanks at either end, as a view into s (the caller keeps s alive).
constexpr std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
// The same as a string of its own.
inline std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace tess::core
