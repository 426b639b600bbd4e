// What the link still has to send: the latest payload of each topic, never a history. A topic
// written twice before the broker took it goes out once, with the newer payload; a broker that
// comes back gets the current state of every topic, not what happened while it was away.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

namespace tess::site {

struct Message {
  std::string topic;
  std::string payload;  // empty and retained: deletes the retained value
  bool retain = false;
};

class LatestQueue {
 public:
  explicit LatestQueue(std::size_t max_topics = 8192) : max_topics_(max_topics) {}

  // Stores payload as the topic's latest and marks it to send, unless it is what was last
  // stored (a retained value the broker has already). False when the queue is full of other
  // topics (the message is dropped and counted).
  bool put(const std::string& topic, std::string payload, bool retain) EXCLUDES(mutex_);
  // The marked messages, in topic order, unmarked; at most max of them.
  std::vector<Message> take(std::size_t max = SIZE_MAX) EXCLUDES(mutex_);
  // Marks every retained topic to send again (a new broker session, which may have lost
  // them); transient ones are not replayed. A deletion stays stored, so it is not repeated.
  void resend_all() EXCLUDES(mutex_);
  // Topics stored, topics marked, messages dropped.
  std::size_t size() const EXCLUDES(mutex_);
  std::size_t pending() const EXCLUDES(mutex_);
  std::size_t dropped() const EXCLUDES(mutex_);
  // The topics stored under a prefix (to delete the retained values of channels gone).
  std::vector<std::string> topics_under(const std::string& prefix) const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string payload;
    bool retain = false;
  };
  const std::size_t max_topics_;
  mutable Mutex mutex_;
  std::map<std::string, Entry> latest_ GUARDED_BY(mutex_);
  std::set<std::string> marked_ GUARDED_BY(mutex_);
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
};

// At most one pass per interval: meters go out at a bounded rate whatever the poll rate is.
class RateGate {
 public:
  explicit RateGate(double interval_s) : interval_s_(interval_s) {}
  // True (and the pass counted) when the interval has passed since the last pass.
  bool pass(double now_s) {
    if (last_s_ >= 0 && now_s - last_s_ < interval_s_) return false;
    last_s_ = now_s;
    return true;
  }

 private:
  double interval_s_;
  double last_s_ = -1;
};

}  // namespace tess::site
