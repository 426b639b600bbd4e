/*
 * Exercises the path from JSON text to checked modules without opening a socket. Scenarios are
 * parsed from inline text, then handed to the timeline, narrowed by id, or built into modules
 * through a registry. A recording module takes the place of a real protocol family, so the order
 * of calls can be compared as plain text.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include "sim/module.h"
#include "sim/timeline.h"

namespace tess::sim {
namespace {

TEST(Scenario, EventsComeSortedAndTimelineHandsThemOutOnce) {
  // The late events stand first in the text and share the time 5, so this one input covers both
  // the sorting and the order of equal times.
  Scenario s = parse_scenario(R"({"name": "t", "duration": 30,
    "units": [{"id": "a", "family": "x"}, {"id": "b", "family": "x"}],
    "events": [{"at": 5, "unit": "b", "kind": "late"}, {"at": 1, "unit": "a", "kind": "early"},
               {"at": 5, "unit": "a", "kind": "late2"}]})");
  EXPECT_EQ(s.name, "t");
  EXPECT_EQ(s.duration, 30);
  ASSERT_EQ(s.events.size(), 3u);
  Timeline tl(s.events);
  EXPECT_TRUE(tl.due(0.5).empty());
  // An event is due at exactly its own time, not only after it.
  auto first = tl.due(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, "early");
  EXPECT_EQ(tl.next_at(), 5);
  // One late call hands out everything still waiting, and the early event does not come back.
  auto rest = tl.due(100);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].kind, "late");  // equal times keep the file's order
  EXPECT_EQ(rest[1].kind, "late2");
  EXPECT_TRUE(tl.due(200).empty());
  // A negative next time means that no event is left; 0 would not do, as it is a valid event time.
  EXPECT_LT(tl.next_at(), 0);
}

// Each case has one fault and a fragment of the expected message. Fragments are searched for, not
// compared whole, so the JSON library's own wording after "not valid JSON" does not matter.
TEST(Scenario, BadScenariosNameThePlace) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1, 2]", "must be a JSON object"},
      {"{\"units\": [", "not valid JSON"},
      {"{\"units\": []}", "units: expected a list of at least one unit"},
      {R"({"units": [{"family": "x"}]})", "units[0].id: every unit needs an id"},
      {R"({"units": [{"id": "a"}]})", "units[0].family"},
      {R"({"units": [{"id": "a", "family": "x"}, {"id": "a", "family": "x"}]})", "units[1].id: \"a\" is used twice"},
      {R"({"units": [{"id": "a", "family": "x"}], "speed": 2})", "speed: unknown key"},
      {R"({"units": [{"id": "a", "family": "x"}], "duration": -1})", "duration: -1 is outside"},
      {R"({"units": [{"id": "a", "family": "x"}], "events": [{"unit": "a", "kind": "k"}]})", "events[0].at"},
      {R"({"units": [{"id": "a", "family": "x"}], "events": [{"at": 1, "unit": "zz", "kind": "k"}]})",
       "events[0].unit: no unit \"zz\""},
      {R"({"units": [{"id": "a", "family": "x"}], "events": [{"at": "soon", "unit": "a", "kind": "k"}]})",
       "events[0].at: expected a number"},
  };
  for (const auto& c : cases) {
    try {
      parse_scenario(c.text);
      // Reached only when parsing did not throw; without it a wrongly accepted scenario would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << " for " << c.text;
    }
  }
}

TEST(Scenario, KeepOnlyDropsOtherUnitsAndTheirEvents) {
  Scenario s = parse_scenario(R"({"units": [{"id": "a", "family": "x"}, {"id": "b", "family": "x"}],
    "events": [{"at": 1, "unit": "a", "kind": "k"}, {"at": 2, "unit": "b", "kind": "k"}]})");
  keep_only(s, {"b"});
  ASSERT_EQ(s.units.size(), 1u);
  EXPECT_EQ(s.units[0].id, "b");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].unit, "b");
  // Unit "a" is already gone at this point, but "nope" was never there, so the call must throw
  // rather than leave an empty scenario.
  EXPECT_THROW(keep_only(s, {"nope"}), ScenarioError);
}

// Writes each accepted unit and event to a list owned by the test, which must outlive the module.
// An event of kind "bad" is refused, to show that a module's error reaches the caller.
struct Recorder : Module {
  std::vector<std::string>* seen;
  explicit Recorder(std::vector<std::string>* s) : seen(s) {}
  void add_unit(const UnitDef& u) override { seen->push_back("unit " + u.id); }
  void check_event(const Event& e) override {
    if (e.kind == "bad") throw ScenarioError(e.where + ".kind: refused");
    seen->push_back("event " + e.kind);
  }
  void start() override {}
  void apply(const Event&) override {}
  void stop() override {}
};

TEST(Scenario, ModulesGetTheirUnitsAndUnknownFamiliesAreNamed) {
  std::vector<std::string> seen;
  Registry reg;
  reg.add("x", [&](const RunOptions&) { return std::make_unique<Recorder>(&seen); });
  Scenario ok =
      parse_scenario(R"({"units": [{"id": "a", "family": "x"}], "events": [{"at": 1, "unit": "a", "kind": "k"}]})");
  auto mods = build_modules(ok, reg, {});
  EXPECT_EQ(mods.size(), 1u);
  // The unit comes before the event because events are checked only after all units are placed.
  EXPECT_EQ(seen, (std::vector<std::string>{"unit a", "event k"}));

  Scenario other = parse_scenario(R"({"units": [{"id": "a", "family": "y"}]})");
  try {
    build_modules(other, reg, {});
    ADD_FAILURE() << "unknown family accepted";
  } catch (const ScenarioError& e) {
    // The whole text is compared here, including the list of known families, which holds just the
    // one registered above.
    EXPECT_STREQ(e.what(), "units[0].family: unknown family \"y\" (known: x)");
  }
  Scenario bad =
      parse_scenario(R"({"units": [{"id": "a", "family": "x"}], "events": [{"at": 1, "unit": "a", "kind": "bad"}]})");
  EXPECT_THROW(build_modules(bad, reg, {}), ScenarioError);
}

}  // namespace
}  // namespace tess::sim
