/*
 * Keeps one entry per topic in a sorted map, and beside it a set of the topics waiting to go out.
 * put fills both under one mutex; take empties only the set, so a payload already sent stays
 * stored and resend_all can mark it again.
 */
#include "site/latest_queue.h"

namespace tess::site {

bool LatestQueue::put(const std::string& topic, std::string payload, bool retain) {
  MutexLock hold(mutex_);
  auto it = latest_.find(topic);
  if (it == latest_.end()) {
    // The cap holds back new topics only; one already stored is still updated when the queue is
    // full.
    if (latest_.size() >= max_topics_) {
      ++dropped_;
      return false;
    }
    it = latest_.emplace(topic, Entry{}).first;
  } else if (retain && it->second.retain && it->second.payload == payload) {
    // An existing mark is left alone, so a value not yet taken still goes out.
    return true;
  }
  it->second.payload = std::move(payload);
  it->second.retain = retain;
  marked_.insert(topic);
  return true;
}

std::vector<Message> LatestQueue::take(std::size_t max) {
  MutexLock hold(mutex_);
  std::vector<Message> out;
  for (auto it = marked_.begin(); it != marked_.end() && out.size() < max;) {
    auto e = latest_.find(*it);
    if (e != latest_.end()) {
      out.push_back({*it, e->second.payload, e->second.retain});
    }
    it = marked_.erase(it);
  }
  return out;
}

void LatestQueue::resend_all() {
  MutexLock hold(mutex_);
  for (auto it = latest_.begin(); it != latest_.end(); ++it)
    if (it->second.retain) marked_.insert(it->first);
}

std::size_t LatestQueue::size() const {
  MutexLock hold(mutex_);
  return latest_.size();
}

std::size_t LatestQueue::pending() const {
  MutexLock hold(mutex_);
  return marked_.size();
}

std::size_t LatestQueue::dropped() const {
  MutexLock hold(mutex_);
  return dropped_;
}

std::vector<std::string> LatestQueue::topics_under(const std::string& prefix) const {
  MutexLock hold(mutex_);
  std::vector<std::string> out;
  // Keys are sorted, so the matches lie side by side and the first miss ends the walk.
  for (auto it = latest_.lower_bound(prefix); it != latest_.end() && it->first.rfind(prefix, 0) == 0; ++it)
    out.push_back(it->first);
  return out;
}

}  // namespace tess::site
