/*
 * Turns the part of a request target after the first "?" into a Query and checks addresses against
 * the LOOPBACK names. parse_query splits at "&" and "=" before it decodes, so an escaped separator
 * such as %26 stays inside its value. form_decode undoes the escapes first and checks UTF-8 in a
 * second pass, because one character may be spread over several escapes.
 */
#include <cctype>

#include "http/request.h"
#include "platform/utf8.h"

namespace tess::http {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Bytes that are not UTF-8 become U+FFFD, as a form decoder with replacement does.
  std::string clean;
  clean.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    if (size_t len = utf8_sequence_at(out, i)) {
      clean.append(out, i, len);
      i += len;
    } else {
      clean += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return clean;
}

Query parse_query(std::string_view target) {
  Query q;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    // Assignment lets the last duplicate win; a piece without "=" is dropped, and names stay
    // undecoded.
    if (eq != std::string_view::npos) q[std::string(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

bool is_loopback_address(std::string_view ip) {
  for (const char* l : LOOPBACK)
    if (ip == l) return true;
  return false;
}

}  // namespace tess::http
