// An in-memory stand-in for the user's registry, with the failures a real one can have.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/user_registry.h"

namespace tess::testing {

class MemoryRegistry final : public platform::UserRegistry {
 public:
  bool create_key(const std::string& key) override {
    ++calls;
    if (refuse) return false;
    keys.insert(key);
    return true;
  }
  bool set_text(const std::string& key, const std::string& name, const std::string& value) override {
    ++calls;
    if (refuse || !keys.count(key)) return false;
    values[{key, name}] = value;
    return true;
  }
  std::optional<std::string> read_text(const std::string& key, const std::string& name) override {
    ++calls;
    auto it = values.find({key, name});
    if (refuse || it == values.end()) return std::nullopt;
    return it->second;
  }

  bool refuse = false;  // every call fails, as for a locked-down account
  int calls = 0;
  std::set<std::string> keys;
  std::map<std::pair<std::string, std::string>, std::string> values;
};

}  // namespace tess::testing
