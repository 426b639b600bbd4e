// Small ASCII text helpers shared by the backends.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace tess::backends {

using core::lower;
using core::trim;
using core::upper;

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
