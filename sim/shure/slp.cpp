/*
 * Builds and reads the SLPv2 discovery datagrams as byte strings in network order. The request
 * parsers check function and total length, walk a position through the length-prefixed fields, and
 * return the XID only when the type or URL matches. The reply builders assemble what follows the
 * header and pass it to one function that adds the header, so lengths and offsets are worked out
 * in one place. No state is kept between calls.
 */
#include "sim/shure/slp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tess::sim::shure {

namespace {

// Does no bounds check: callers must know that at + bytes fits. The cast stops bytes of 0x80 and
// above from sign-extending.
uint32_t be(const std::string& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

void put(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, const std::string& s) {
  put(out, static_cast<uint32_t>(s.size()), 2);
  out += s;
}

// Reads a 2-byte length and that many bytes at *pos; false when they do not fit.
bool take_text(const std::string& d, size_t* pos, std::string* out) {
  // A failed read leaves both *pos and *out unchanged.
  if (*pos + 2 > d.size()) return false;
  const size_t n = be(d, *pos, 2);
  if (*pos + 2 + n > d.size()) return false;
  *out = d.substr(*pos + 2, n);
  *pos += 2 + n;
  return true;
}

// The SLPv2 header (language "en") before the rest of a message of that function.
std::string message(int function, uint16_t xid, size_t extension_at, const std::string& rest) {
  const std::string lang = "en";
  std::string out;
  put(out, 2, 1);  // version
  put(out, static_cast<uint32_t>(function), 1);
  // The fixed part is 14 bytes, 12 up to the XID and 2 for the language length. With "en", a rest
  // of 20 bytes gives 36.
  put(out, static_cast<uint32_t>(14 + lang.size() + rest.size()), 3);
  put(out, 0, 2);  // flags
  // extension_at counts from the start of rest, so the 16 bytes before it are added; 0 means no
  // extension.
  put(out, static_cast<uint32_t>(extension_at ? 14 + lang.size() + extension_at : 0), 3);
  put(out, xid, 2);
  put_text(out, lang);
  return out + rest;
}

}  // namespace

std::optional<uint16_t> shure_request_xid(const std::string& d) {
  // The minimum of 14 keeps the fixed-position reads below in range.
  if (d.size() < 14 || d[0] != 2 || d[1] != 1) return std::nullopt;
  if (be(d, 2, 3) != d.size()) return std::nullopt;
  const uint16_t xid = static_cast<uint16_t>(be(d, 10, 2));
  size_t pos = 12;
  std::string lang, prlist, type, scopes;
  if (!take_text(d, &pos, &lang) || !take_text(d, &pos, &prlist) || !take_text(d, &pos, &type) ||
      !take_text(d, &pos, &scopes)) {
    return std::nullopt;
  }
  // Makes the type match in any case; tolower needs an unsigned char value.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "service:shure") return std::nullopt;
  return xid;
}

std::string slp_reply(uint16_t xid, const std::string& ip, const std::string& attributes) {
  const std::string url = "service:shure://" + ip;
  std::string body;
  put(body, 0, 2);       // error code
  put(body, 1, 2);       // one URL entry
  put(body, 0, 1);       // reserved
  put(body, 0xFFFF, 2);  // lifetime
  put_text(body, url);
  put(body, 0, 1);  // no URL authentication blocks
  if (attributes.empty()) return message(2, xid, 0, body);
  std::string ext;
  put(ext, 0x0002, 2);  // attribute list extension
  put(ext, 0, 3);       // last extension
  put_text(ext, url);
  put_text(ext, attributes);
  put(ext, 0, 1);  // no attribute authentication blocks
  // The extension begins right where body ends.
  return message(2, xid, body.size(), body + ext);
}

std::optional<uint16_t> attr_request_xid(const std::string& d, const std::string& url) {
  if (d.size() < 14 || d[0] != 2 || d[1] != 6) return std::nullopt;
  if (be(d, 2, 3) != d.size()) return std::nullopt;
  const uint16_t xid = static_cast<uint16_t>(be(d, 10, 2));
  size_t pos = 12;
  std::string lang, prlist, asked, scopes, tags;
  if (!take_text(d, &pos, &lang) || !take_text(d, &pos, &prlist) || !take_text(d, &pos, &asked) ||
      !take_text(d, &pos, &scopes) || !take_text(d, &pos, &tags))
    return std::nullopt;
  // Unlike the service type, the URL must match exactly, including case.
  if (asked != url) return std::nullopt;
  return xid;
}

std::string slp_attr_reply(uint16_t xid, const std::string& attributes) {
  std::string body;
  put(body, 0, 2);  // error code
  put_text(body, attributes);
  put(body, 0, 1);  // no authentication blocks
  return message(7, xid, 0, body);
}

std::string slp_addr8(const std::string& ip) {
  in_addr a{};
  std::string out(8, '\0');
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) std::copy_n(reinterpret_cast<const char*>(&a), 4, out.begin());
  return out;
}

}  // namespace tess::sim::shure
