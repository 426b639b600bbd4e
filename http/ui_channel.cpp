/*
 * Carries UI commands from one POST to every open event stream. Each stream thread keeps a queue
 * in the shared subscriber set while it runs; a broadcast copies that set and pushes the same JSON
 * text to each queue, and the stream thread pops it and writes it to its client. UI_LOCK guards
 * the set, each queue's own mutex guards its items, and no code here holds both at once.
 */
#include "http/ui_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/debug_log.h"

namespace tess::http {

Mutex UI_LOCK;

namespace {
std::vector<std::shared_ptr<UiQueue>> UI_SUBS GUARDED_BY(UI_LOCK);
std::atomic<int> PING_MS{UI_PING_MS};

void add_subscriber(const std::shared_ptr<UiQueue>& q) {
  MutexLock hold(UI_LOCK);
  UI_SUBS.push_back(q);
}

void remove_subscriber(const std::shared_ptr<UiQueue>& q) {
  MutexLock hold(UI_LOCK);
  std::erase(UI_SUBS, q);
}

}  // namespace

// With 256 commands unread, the next push drops its text, closes the queue and returns false. The
// notify runs in that case too, so the waiting stream wakes and ends without sleeping out its ping
// interval.
bool UiQueue::push(const std::string& text) {
  bool queued = false;
  {
    std::lock_guard hold(m_);
    if (closed_) return false;
    if (items_.size() >= UI_QUEUE_MAX)
      closed_ = true;
    else
      items_.push_back(text), queued = true;
  }
  cv_.notify_one();
  return queued;
}

std::optional<std::string> UiQueue::pop(int timeout_ms) {
  std::unique_lock hold(m_);
  cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return closed_ || !items_.empty(); });
  // Closing wins over content: commands still queued are not handed out.
  if (closed_ || items_.empty()) return std::nullopt;
  std::string out = std::move(items_.front());
  items_.pop_front();
  return out;
}

bool UiQueue::closed() {
  std::lock_guard hold(m_);
  return closed_;
}

size_t UiQueue::size() {
  std::lock_guard hold(m_);
  return items_.size();
}

int ui_broadcast(const std::string& action, const std::string& card) {
  std::string text = to_json_text(Json{{"action", action}, {"card", card}});
  std::vector<std::shared_ptr<UiQueue>> subs;
  {
    // Only the copy is made under the lock; the shared_ptr keeps a queue alive if its stream
    // unsubscribes before the push.
    MutexLock hold(UI_LOCK);
    subs = UI_SUBS;
  }
  int delivered = 0;
  for (const auto& q : subs) {
    try {
      if (q->push(text)) ++delivered;
    } catch (...) {
      dbg("ui_broadcast");
    }
  }
  return delivered;
}

size_t ui_subscriber_count() {
  MutexLock hold(UI_LOCK);
  return UI_SUBS.size();
}

void serve_event_stream(Request& r) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n";
  for (const auto& [name, value] : r.common_headers()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  Connection& conn = r.take_over();
  auto queue = std::make_shared<UiQueue>();
  // Subscribed before the first write, so a command sent meanwhile waits in the queue.
  add_subscriber(queue);
  try {
    conn.write_all(head + ": connected\n\n");
    while (true) {
      // An empty result means closed or merely an interval without commands, hence the second look
      // at closed(). The ping is an SSE comment line, which EventSource ignores.
      auto cmd = queue->pop(PING_MS.load());
      if (cmd)
        conn.write_all("data: " + *cmd + "\n\n");
      else if (queue->closed())
        break;
      else
        conn.write_all(": ping\n\n");
    }
  } catch (...) {
    // Normally the client went away (broken pipe, reset), which the log drops.
    dbg("events");
  }
  // Reached on both ways out, since the catch swallows the write error; otherwise broadcasts would
  // go on filling a queue nobody reads.
  remove_subscriber(queue);
}

void register_ui_routes(RouteTable& routes) {
  routes.get("/events", Access::host, [](Request& r) {
    // A HEAD request must not enter the stream loop, which would hold it until the client left.
    if (r.is_head()) return r.status(200, {{"Content-Type", "text/event-stream"}});
    serve_event_stream(r);
  });
  routes.post("/ui/command", Access::paired, [](Request& r) {
    int n = ui_broadcast(r.q("action"), r.q("card"));
    r.send_json(Json{{"ok", 1}, {"delivered", n}});
  });
}

void set_ui_ping_ms_for_tests(int ms) {
  PING_MS = ms > 0 ? ms : UI_PING_MS;
}

}  // namespace tess::http
