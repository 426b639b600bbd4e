// The listening stream: the phone names a card in its first message, then receives one
// binary message per FRAME_MS frame, with a ping whenever nothing came for 0.2 s.

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/audio_hub.h"
#include "audio/audio_routes.h"
#include "core/debug_log.h"
#include "http/websocket.h"
#include "platform/thread_name.h"

namespace tess::audio {
namespace {

constexpr int FIRST_MESSAGE_MS = 10000;
constexpr int SENDER_WAKE_MS = 200;

std::string key_of(const std::string& text) {
  try {
    const Json msg = Json::parse(text);
    if (msg.is_object()) {
      const auto it = msg.find("key");
      if (it != msg.end() && it->is_string()) {
        std::string key = it->get<std::string>();
        if (key.size() > PATCH_KEY_MAX) key.resize(PATCH_KEY_MAX);
        return key;
      }
    }
  } catch (const Json::exception&) {
  }
  return {};
}

// Runs the stream once the listener has joined; returns when the phone left or a write failed.
void stream_frames(http::Connection& conn, ListenerQueue& queue) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    platform::name_thread("audio-ws-read");
    try {
      while (!done.load()) {
        if (!conn.wait_readable(SENDER_WAKE_MS)) continue;
        auto frame = http::ws_read(conn);
        if (!frame || frame->opcode == 8) break;
      }
    } catch (...) {
      dbg("audio-ws-read");
    }
    queue.close();
  });
  try {
    while (!queue.closed()) {
      auto frames = queue.take(SENDER_WAKE_MS);
      if (frames.empty()) {
        if (queue.closed()) break;
        http::ws_send(conn, "", 9);
        continue;
      }
      for (const FramePtr& f : frames) http::ws_send(conn, *f, 2);
    }
  } catch (...) {
    dbg("audiows send");
  }
  done.store(true);
  reader.join();
}

}  // namespace

void _serve_ws(http::Request& r) {
  if (!_audio_available()) return r.status(501);
  AudioHub* hub = audio_hub();
  if (!http::ws_key_ok(r.header("Sec-WebSocket-Key")) || !hub) return r.status(400);
  http::Connection& conn = http::ws_accept(r);
  const auto first = http::ws_read(conn, FIRST_MESSAGE_MS);
  if (!first || first->opcode == 8) return;
  auto queue = std::make_shared<ListenerQueue>();
  const std::string key = key_of(first->payload);
  const std::optional<int> rate = key.empty() ? std::nullopt : hub->subscribe(key, queue);
  try {
    if (!rate) {
      http::ws_send(conn, to_json_text(Json{{"error", "no patch"}}), 1);
    } else {
      http::ws_send(conn, to_json_text(Json{{"rate", *rate}}), 1);
      stream_frames(conn, *queue);
    }
  } catch (...) {
    dbg("audiows");
  }
  hub->unsubscribe(queue);
}

}  // namespace tess::audio
