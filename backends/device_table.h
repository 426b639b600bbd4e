// A backend's devices in table order (the order they were first seen) behind a lock of the
// table's own. Every read or change runs inside one hold, so no caller keeps a record past
// it; whatever must change together with the table rides along as Extra.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_annotations.h"

namespace tess::backends {

struct NoExtra {};

template <class Device, class Extra = NoExtra>
class DeviceTable {
 public:
  // What one hold sees.
  class Rows {
   public:
    Device* find(const std::string& ip) {
      auto it = devices_.find(ip);
      return it == devices_.end() ? nullptr : &it->second;
    }
    const Device* find(const std::string& ip) const {
      auto it = devices_.find(ip);
      return it == devices_.end() ? nullptr : &it->second;
    }
    bool contains(const std::string& ip) const { return devices_.count(ip) != 0; }
    // The record of ip, added at the end of the table when new.
    Device& add(const std::string& ip) { return add_new(ip).first; }
    // The record and whether it was added now.
    std::pair<Device&, bool> add_new(const std::string& ip) {
      auto [it, fresh] = devices_.try_emplace(ip);
      if (fresh) order_.push_back(ip);
      return {it->second, fresh};
    }
    bool erase(const std::string& ip) {
      if (!devices_.erase(ip)) return false;
      order_.erase(std::remove(order_.begin(), order_.end(), ip), order_.end());
      return true;
    }
    // Drops every record for which drop(ip, record) holds; how many went.
    template <class Pred>
    std::size_t erase_if(Pred drop) {
      std::size_t gone = 0;
      for (auto it = order_.begin(); it != order_.end();) {
        if (drop(*it, std::as_const(devices_.at(*it)))) {
          devices_.erase(*it);
          it = order_.erase(it);
          ++gone;
        } else {
          ++it;
        }
      }
      return gone;
    }
    // fn(ip, record) for every record in table order.
    template <class Fn>
    void each(Fn fn) {
      for (const auto& ip : order_) fn(ip, devices_.at(ip));
    }
    template <class Fn>
    void each(Fn fn) const {
      for (const auto& ip : order_) fn(ip, devices_.at(ip));
    }
    const std::vector<std::string>& order() const { return order_; }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    Extra extra;

   private:
    std::map<std::string, Device> devices_;
    std::vector<std::string> order_;
  };

  // fn(rows) under the table's lock; fn must not touch the network, the disk or a callback.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    MutexLock hold(mutex_);
    return fn(rows_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    MutexLock hold(mutex_);
    return fn(std::as_const(rows_));
  }

 private:
  mutable Mutex mutex_;
  Rows rows_ GUARDED_BY(mutex_);
};

}  // namespace tess::backends
