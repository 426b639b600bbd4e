/*
 * Helpers that cut device text and settings into clean pieces. They hold no state and return new
 * strings or lists, so callers may use them from several threads.
 */
#include "spectrum/drivers/text_util.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tess::spectrum {

static const char* WS = " \t\r\n\f\v";

std::string _trim(const std::string& s) {
  auto b = s.find_first_not_of(WS);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

std::string _rtrim(const std::string& s) {
  auto e = s.find_last_not_of(WS);
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

std::string _lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string _upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> _split_blank(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Adjacent separators keep their empty field: "a,,b" gives "a", "" and "b", and empty text gives
// one empty field, unlike _split_blank, which gives none.
std::vector<std::string> _split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::optional<double> _parse_number(const std::string& raw) {
  std::string s = _trim(raw);
  if (s.empty() || s.size() > 64) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The parse must reach the end of the trimmed text, so "12dB" fails, and "1e999", which
  // overflows to infinity, fails the finite test.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace tess::spectrum
