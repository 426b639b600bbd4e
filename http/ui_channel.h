// The UI command channel: dashboards on the host listen on /events; /ui/command fans a
// command out to all of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/thread_annotations.h"
#include "http/route_table.h"

namespace tess::http {

// A stream that has this many commands unread has stopped reading: it is closed (the
// browser's EventSource reconnects) rather than left to grow.
inline constexpr size_t UI_QUEUE_MAX = 256;
inline constexpr int UI_PING_MS = 15000;

// One listener's queue: many producers (broadcasts), one consumer (its stream thread).
class UiQueue {
 public:
  // False when the queue is full or closed; a full queue closes itself.
  bool push(const std::string& text);
  // Waits up to timeout_ms; nullopt on time-out or once closed and empty.
  std::optional<std::string> pop(int timeout_ms);
  bool closed();
  size_t size();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

extern Mutex UI_LOCK;

// Serialises {"action", "card"} once and queues it on every listener; returns on how many.
int ui_broadcast(const std::string& action, const std::string& card);
// Listeners now in the set.
size_t ui_subscriber_count();

// The event stream on a taken-over connection; returns when the client has gone.
void serve_event_stream(Request& r);

void register_ui_routes(RouteTable& routes);

// Tests: a shorter ping interval (0 restores 15 s).
void set_ui_ping_ms_for_tests(int ms);

}  // namespace tess::http
