// Test helpers: small JPEG byte strings built segment by segment.
#pragma once

#include <string>
#include <vector>

namespace tess::show::testing {

inline std::string segment(unsigned char marker, const std::string& payload) {
  const size_t n = payload.size() + 2;
  std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  return s + payload;
}

inline std::string sof0(unsigned w, unsigned h) {
  std::string p = {8,
                   static_cast<char>(h >> 8),
                   static_cast<char>(h & 0xFF),
                   static_cast<char>(w >> 8),
                   static_cast<char>(w & 0xFF),
                   1,
                   1,
                   0x11,
                   0};
  return segment(0xC0, p);
}

// SOI, the comments, a baseline frame header of w x h, a scan header and EOI.
inline std::string jpeg(unsigned w, unsigned h, const std::vector<std::string>& comments = {}) {
  std::string out = "\xFF\xD8";
  for (const auto& c : comments) out += segment(0xFE, c);
  out += sof0(w, h);
  out += segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  out += std::string("\x12\x34\xFF\xD9", 4);
  return out;
}

// A real JPEG with one more comment spliced in right after SOI.
inline std::string with_comment(const std::string& jpeg_bytes, const std::string& comment) {
  return jpeg_bytes.substr(0, 2) + segment(0xFE, comment) + jpeg_bytes.substr(2);
}

}  // namespace tess::show::testing
