/*
 * Walks the marker segments at the front of a JPEG to find its pixel size and an optional face
 * box, without decoding the image. jpeg_frame steps from marker to marker by the stored lengths
 * and stops at the scan data, at a byte that is not a marker, or near the end. Frame headers give
 * the size, and tagged comments go through face_box. A box alone is not enough: without a size
 * there is no result.
 */
#include "show/jpeg_frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tess::show {
namespace {

// Big-endian, as JPEG stores its numbers: bytes 0x02 0x80 give 640. The caller must make sure that
// at + 1 is inside the view.
unsigned u16(std::string_view b, size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

// C4, C8 and CC are left out of the range on purpose: they are not frame headers, and reading a
// Huffman table (C4) as one would give a nonsense size.
bool is_frame_header(unsigned m) {
  switch (m) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      return true;
    default:
      return false;
  }
}

// "x,y,w,h" with each in -1..2 and w, h above 0; rounded to 4 places.
std::optional<std::vector<double>> face_box(std::string_view text) {
  std::vector<double> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string part(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Plain decimal text only: no hex floats, no bytes past ASCII.
    for (unsigned char c : part)
      if (c >= 0x80 || c == 0 || c == 'x' || c == 'X') return std::nullopt;
    const char* begin = part.c_str();
    char* end = nullptr;
    // strtod skips leading spaces itself; the loop below skips trailing ones, so " 0.5 " passes
    // and "0.5a" does not.
    double v = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == begin || (end && *end) ||
        std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isspace(c); }))
      return std::nullopt;
    out.push_back(v);
    // Stops at the fifth number instead of reading through a long comment.
    if (out.size() > 4) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() != 4) return std::nullopt;
  for (double v : out)
    if (!(v >= -1 && v <= 2)) return std::nullopt;  // NaN fails here too
  if (!(out[2] > 0 && out[3] > 0)) return std::nullopt;
  // For example, 0.123456 becomes 1234.56, rounds to 1235 and ends as 0.1235.
  for (double& v : out) v = std::round(v * 10000.0) / 10000.0;
  return out;
}

}  // namespace

std::optional<Json> jpeg_frame(std::string_view b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return std::nullopt;
  std::optional<std::pair<unsigned, unsigned>> size;
  std::optional<std::vector<double>> box;
  size_t pos = 2;
  // The size test comes first because b.size() - 4 is unsigned and would wrap for a shorter input.
  // Four bytes cover the marker and its length.
  while (b.size() >= 4 && pos <= b.size() - 4 && static_cast<unsigned char>(b[pos]) == 0xFF) {
    const unsigned m = static_cast<unsigned char>(b[pos + 1]);
    // These markers stand alone with no length field, so reading one would take the following
    // bytes for a length.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA) break;
    const size_t n = u16(b, pos + 2);
    // The payload is what the length claims, cut to the bytes actually there.
    const size_t p0 = pos + 4;
    // The length counts its own two bytes. With pos 2 and n 16 the payload runs from 6 to 20,
    // which is 14 bytes. A length below 2 gives an empty payload.
    const size_t p1 = std::min(b.size(), pos + 2 + n);
    std::string_view payload = p1 > p0 ? b.substr(p0, p1 - p0) : std::string_view();
    static constexpr std::string_view TAG = "tsq-frame:";
    if (m == 0xFE && payload.substr(0, TAG.size()) == TAG) {
      // A malformed comment leaves an earlier box in place; among good ones, the last wins.
      if (auto got = face_box(payload.substr(TAG.size()))) box = got;
    } else if (is_frame_header(m) && payload.size() >= 5) {
      // Byte 0 is the sample precision, then come height and width, so the pair is swapped into
      // width first.
      size = std::make_pair(u16(payload, 3), u16(payload, 1));
    }
    // Moves on by at least 2 even when n is 0, so the loop ends.
    pos += 2 + n;
  }
  if (!size) return std::nullopt;
  Json out = Json::array({size->first, size->second});
  if (box)
    for (double v : *box) out.push_back(v);
  return out;
}

}  // namespace tess::show
