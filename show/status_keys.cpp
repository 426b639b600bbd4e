#include "show/status_keys.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backends/live_set.h"

namespace tess::show::status_keys {

Json chat() { return Json{{"last", 0}}; }

Json current_scene() { return Json{{"name", nullptr}, {"n", nullptr}}; }

std::string host_label() {
  if (backends::demo()) return "Host Name";
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string accent() { return {}; }

Json view() {
  return Json{{"hidden", Json::array()}, {"order", Json::array()}, {"size", "m"},
              {"sortMode", "custom"},    {"type", Json::array()},  {"free", Json::object()}};
}

bool startup_prompt() { return true; }

}  // namespace tess::show::status_keys
