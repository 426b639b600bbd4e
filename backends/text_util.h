// Small ASCII text helpers shared by the backends.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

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

// Latin-1 bytes as UTF-8 (every byte is one character), so any received text is valid JSON.
inline std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace tess::backends
