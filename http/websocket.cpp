/*
 * Answers a WebSocket upgrade, then moves single frames over the connection taken from the
 * request. ws_accept comes first and returns the Connection that ws_send and ws_read work on;
 * nothing is remembered between calls. Fragments are not joined and pings or closes not answered
 * here: the caller gets each as a plain frame and tells them apart by opcode.
 */
#include "http/websocket.h"

#include "core/debug_log.h"
#include "http/crypto.h"

namespace tess::http {

// The size test has to come first, because substr(22) throws on a shorter key.
bool ws_key_ok(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  for (char c : key.substr(0, 22))
    if (!b64(c)) return false;
  // The last character carries two bits of the 16th byte and four zero bits.
  const char last = key[21];
  // 22 characters hold 132 bits for 128 bits of data, so the last value must be a multiple of 16:
  // A is 0, Q 16, g 32 and w 48.
  return last == 'A' || last == 'Q' || last == 'g' || last == 'w';
}

std::string ws_accept_key(std::string_view key) {
  std::string text(key);
  text += WS_GUID;
  return base64(sha1(text));
}

Connection& ws_accept(Request& r) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws_accept_key(r.header("Sec-WebSocket-Key")) + "\r\n\r\n";
  Connection& conn = r.take_over();
  conn.write_all(answer);
  return conn;
}

void ws_send(Connection& conn, std::string_view data, int opcode) {
  std::string frame;
  frame.reserve(data.size() + 10);
  // The high bit marks the frame as final, so the default opcode 2 gives the byte 0x82.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  uint64_t n = data.size();
  // Up to 125 the length sits in the second byte; 126 or 127 there announces a 2-byte or 8-byte
  // length, high byte first. A size of 300 goes out as 7e 01 2c.
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  frame.append(data);
  conn.write_all(frame);
}

namespace {

// Exactly n bytes, or false when the peer closed first.
bool read_exact(Connection& conn, char* out, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    // A call may bring fewer bytes than asked for. The timeout is handed to each call afresh, not
    // shared out over the n bytes.
    size_t r = conn.read_some(out + got, n - got, timeout_ms);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

}  // namespace

std::optional<WsFrame> ws_read(Connection& conn, int timeout_ms) {
  try {
    unsigned char head[2];
    if (!read_exact(conn, reinterpret_cast<char*>(head), 2, timeout_ms)) return std::nullopt;
    WsFrame frame;
    frame.opcode = head[0] & 0x0f;
    bool masked = head[1] & 0x80;
    uint64_t len = head[1] & 0x7f;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      size_t width = len == 126 ? 2 : 8;
      if (!read_exact(conn, reinterpret_cast<char*>(ext), width, timeout_ms)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < width; ++i) len = (len << 8) | ext[i];
    }
    // Tested before the payload buffer is sized, so a claimed length cannot cause a huge
    // allocation. The rest of the frame stays unread, which leaves the connection in mid-frame:
    // the next read would not start at a header.
    if (len > WS_MAX_PAYLOAD) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !read_exact(conn, reinterpret_cast<char*>(mask), 4, timeout_ms)) return std::nullopt;
    frame.payload.resize(static_cast<size_t>(len));
    if (len && !read_exact(conn, frame.payload.data(), frame.payload.size(), timeout_ms)) return std::nullopt;
    // The four mask bytes repeat over the payload: byte 5 is XORed with mask[1].
    if (masked)
      for (size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return frame;
  } catch (...) {
    dbg("ws_read");
    return std::nullopt;
  }
}

}  // namespace tess::http
