// Ordered JSON objects find keys by a linear scan, so building or probing a map of a few
// hundred channels key by key is quadratic. These helpers keep the per-poll work linear.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.h"

namespace tess::show {

// Room for n members. A member list that grows copies its values (its keys are const, so the
// pairs cannot be moved): reserving first keeps a big value from being deep-copied on growth.
inline void reserve_members(Json& obj, size_t n) {
  if (!obj.is_object()) obj = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  if (members.capacity() >= n) return;
  // Rebuilt by hand so each value is moved; only the (short) keys are copied.
  Json::object_t::Container fresh;
  fresh.reserve(n);
  for (auto& kv : members) fresh.emplace_back(kv.first, std::move(kv.second));
  members.swap(fresh);
}

// Appends a member without looking for an existing one: the caller knows the key is new.
inline void append_new(Json& obj, std::string key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

// Hash lookup into an object that outlives the index and is not changed while it is used.
class KeyIndex {
 public:
  explicit KeyIndex(const Json& obj) {
    if (!obj.is_object()) return;
    map_.reserve(obj.size());
    for (const auto& [k, v] : obj.items()) map_.emplace(k, &v);
  }
  const Json* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  bool contains(std::string_view key) const { return map_.count(key) != 0; }

 private:
  std::unordered_map<std::string_view, const Json*> map_;
};

// Sets members of an object by key in constant time, appending new keys at the end.
class ObjectWriter {
 public:
  explicit ObjectWriter(Json& obj) : obj_(obj) {
    if (!obj_.is_object()) obj_ = Json::object();
    size_t i = 0;
    for (const auto& [k, v] : obj_.items()) pos_.emplace(k, i++);
  }
  void set(const std::string& key, Json value) {
    auto& members = static_cast<Json::object_t::Container&>(obj_.get_ref<Json::object_t&>());
    auto it = pos_.find(key);
    if (it != pos_.end()) {
      members[it->second].second = std::move(value);
      return;
    }
    pos_.emplace(key, members.size());
    members.emplace_back(key, std::move(value));
  }

 private:
  Json& obj_;
  std::unordered_map<std::string, size_t> pos_;
};

}  // namespace tess::show
