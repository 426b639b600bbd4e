// A scenario: the units of a rehearsal rig and what happens to them over time.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess::sim {

using Json = nlohmann::ordered_json;

// A scenario that cannot be run; the text names the place ("units[2].model: ...").
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UnitDef {
  std::string id;      // unique within the scenario; events name it
  std::string family;  // the protocol module that simulates it ("shure")
  Json def;            // the whole unit object; the module reads its own keys
  std::string where;   // "units[3]", for error messages
};

struct Event {
  double at = 0;      // seconds after the start
  std::string unit;   // a unit id
  std::string kind;   // module-defined ("rf_dropout", "reboot", ...)
  Json args;          // the whole event object
  std::string where;  // "events[1]"
};

struct Scenario {
  std::string name;
  double duration = 0;  // seconds; 0 runs until stopped
  std::vector<UnitDef> units;
  std::vector<Event> events;  // sorted by time, stable for equal times
};

// Parses and checks the frame (names, ids, times, event targets); the modules check
// their own keys when the units are handed to them.
Scenario parse_scenario(const std::string& text);
Scenario load_scenario(const std::filesystem::path& file);

// Keeps only the named units and their events; an unknown id is an error.
void keep_only(Scenario& s, const std::vector<std::string>& ids);

// Reads a typed key of a unit object with a default, throwing ScenarioError that names
// where.key on a wrong type or range.
double num_key(const Json& obj, const std::string& key, double def, const std::string& where, double lo, double hi);
int int_key(const Json& obj, const std::string& key, int def, const std::string& where, int lo, int hi);
std::string text_key(const Json& obj, const std::string& key, const std::string& def, const std::string& where);
bool bool_key(const Json& obj, const std::string& key, bool def, const std::string& where);
// What a unit does with a frequency it is told to take: "accept" (default), "refuse" (an error
// answer, nothing changes) or "ignore" (no answer, nothing changes).
enum class FreqWrites { accept, refuse, ignore };
FreqWrites freq_writes_key(const Json& obj, const std::string& where);
// Refuses keys outside the allowed list, so a typo in a scenario is reported, not ignored.
void only_keys(const Json& obj, const std::vector<std::string>& allowed, const std::string& where);

}  // namespace tess::sim
