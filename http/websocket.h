// The WebSocket framing the audio stream runs on: the upgrade answer and single frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/request.h"

namespace tess::http {

inline constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr size_t WS_MAX_PAYLOAD = 1048576;

struct WsFrame {
  int opcode = 0;
  std::string payload;
};

// A Sec-WebSocket-Key as the protocol has it: the base64 of 16 bytes.
bool ws_key_ok(std::string_view key);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string ws_accept_key(std::string_view key);
// Writes the 101 answer for the request's Sec-WebSocket-Key and hands over the connection;
// the caller has checked access and that the key is present.
Connection& ws_accept(Request& r);
// One unmasked, unfragmented frame; header and payload in one write.
void ws_send(Connection& conn, std::string_view data, int opcode = 2);
// One frame; nullopt when the peer closed, the read failed or the payload is over 1 MiB
// (then nothing of the payload is read).
std::optional<WsFrame> ws_read(Connection& conn, int timeout_ms = REQUEST_TIMEOUT_MS);

}  // namespace tess::http
