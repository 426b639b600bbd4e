// Small ASCII text helpers shared by the backends.
#pragma once

#include <cctype>
#include <string>

namespace tess::backends {

// Blanks, tabs and line ends removed from both ends.
inline std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Bytes above 0x7f (undecodable as ASCII) replaced by '?'.
inline std::string ascii_only(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) > 0x7f) c = '?';
  return s;
}

}  // namespace tess::backends
