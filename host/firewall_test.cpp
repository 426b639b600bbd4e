/*
 * Checks the firewall code without touching a real firewall. FakeWindows supplies the PowerShell
 * output, the shell result and a clock moved by hand, and probe_of answers Linux commands and file
 * reads from tables. The parsers are also fed text directly. Tests that install a fake through
 * set_firewall_system_for_tests put the system's own back at the end, because that setting is
 * shared by the whole process.
 */
#include "host/firewall.h"

#include <gtest/gtest.h>

#include <map>

namespace tess::host {
namespace {

// Builds the array by hand so that an empty list is an empty JSON array, which is what
// _fw_classify returns for no profiles.
Json names(std::initializer_list<const char*> list) {
  Json a = Json::array();
  for (const char* n : list) a.push_back(n);
  return a;
}

// One row of the table: the input lines, then the expected verdict and lists; what names the row
// when a check fails.
struct ClassifyCase {
  const char* what;
  std::vector<std::string> rules, profiles;
  bool ok;
  Json blocked, missing;
};

TEST(Firewall, ClassifiesRuleLinesAgainstActiveProfiles) {
  const std::vector<ClassifyCase> cases = {
      {"allow on another profile", {"True|Allow|Private|Inbound"}, {"Public"}, false, names({}), names({"Public"})},
      {"block wins over allow",
       {"True|Allow|Any|Inbound", "True|Block|Public|Inbound"},
       {"Private", "Public"},
       false,
       names({"Public"}),
       names({})},
      {"disabled rule", {"False|Allow|Any|Inbound"}, {"Private"}, false, names({}), names({"Private"})},
      {"outbound rule", {"True|Allow|Any|Outbound"}, {"Private"}, false, names({}), names({"Private"})},
      {"short line", {"True|Allow|Any"}, {"Private"}, false, names({}), names({"Private"})},
      {"list of profiles",
       {" True | Allow | Domain, Private | Inbound "},
       {"DomainAuthenticated", "Private", "Public"},
       false,
       names({}),
       names({"Public"})},
      {"no active profile", {"True|Block|Any|Inbound"}, {"", "  "}, true, names({}), names({})},
      {"allowed everywhere", {"True|Allow|ANY|Inbound"}, {"Public"}, true, names({}), names({})},
  };
  // The rule count is compared with the raw number of lines, so rows with disabled, outbound or
  // short lines show that these are counted though they allow nothing.
  for (const auto& c : cases) {
    const Json s = _fw_classify(c.rules, c.profiles);
    EXPECT_EQ(s["ok"], c.ok) << c.what;
    EXPECT_EQ(s["blocked"], c.blocked) << c.what;
    EXPECT_EQ(s["missing"], c.missing) << c.what;
    EXPECT_EQ(s["rules"], static_cast<int>(c.rules.size())) << c.what;
  }
  // The renamed profile is what callers see in the result, not just what is compared inside.
  EXPECT_EQ(_fw_classify({}, {"DomainAuthenticated"})["profiles"], names({"Domain"}));
}

// Counts queries and records the scripts and elevation arguments it receives. The functions made
// by sys() capture this, so the object must outlive their use by the firewall code.
struct FakeWindows {
  int queries = 0;
  double now = 100;
  // One allow rule for Private while the active network is Public, so Public is missing. CRLF
  // endings and a blank line before the marker exercise the line handling.
  std::string out = "True|Allow|Private|Inbound\r\n\r\n--\r\nPublic\r\n";
  std::vector<std::string> scripts;
  // Above 32, so firewall_fix takes the launch as successful.
  long shell_result = 42;
  std::optional<std::string> exe = "C:\\Program Files\\Tessarine's\\Tessarine.exe";
  FirewallSystem sys() {
    FirewallSystem s;
    s.exe = [this] { return exe; };
    s.powershell = [this](const std::string& script, double) -> std::optional<std::string> {
      ++queries;
      scripts.push_back(script);
      return out;
    };
    s.run_elevated = [this](const std::string&, const std::string& args) {
      scripts.push_back("runas " + args);
      return shell_result;
    };
    s.now = [this] { return now; };
    return s;
  }
};

// Follows the clock from 100: the state stored there still serves at 119, a forced call at 119
// stores a new one, and at 140 that one is 21 seconds old and is queried again. The query counter
// shows whether the cache answered.
TEST(Firewall, StateIsCachedTwentySecondsUnlessForced) {
  FakeWindows win;
  set_firewall_system_for_tests(win.sys());
  auto a = firewall_state();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["missing"], names({"Public"}));
  EXPECT_EQ((*a)["rules"], 1);
  win.now += 19;
  firewall_state();
  EXPECT_EQ(win.queries, 1);
  firewall_state(true);
  EXPECT_EQ(win.queries, 2);
  win.now += 21;
  firewall_state();
  EXPECT_EQ(win.queries, 3);
  // The path's quote is doubled inside the single-quoted text.
  EXPECT_NE(win.scripts[0].find("$p='C:\\Program Files\\Tessarine''s\\Tessarine.exe'"), std::string::npos);
  // The fix asks for elevation and forgets the cached state.
  EXPECT_TRUE(firewall_fix());
  EXPECT_EQ(win.scripts.back(), "runas --allow-firewall");
  // The clock has not moved since the third query, so a fourth can only come from firewall_fix
  // having emptied the cache.
  firewall_state();
  EXPECT_EQ(win.queries, 4);
  win.shell_result = 5;  // refused
  EXPECT_FALSE(firewall_fix());
  // Needs any output from PowerShell, not a particular text; the fake's query output serves as
  // well.
  EXPECT_EQ(firewall_allow_now(), 0);
  EXPECT_NE(win.scripts.back().find("New-NetFirewallRule -DisplayName 'Tessarine'"), std::string::npos);
  set_firewall_system_for_tests(std::nullopt);
}

// With no program path, each of the three entry points gives up before PowerShell is called, hence
// zero queries. The state is forced so that a cached one cannot answer.
TEST(Firewall, InertWithoutThePackagedProgram) {
  FakeWindows win;
  win.exe.reset();
  set_firewall_system_for_tests(win.sys());
  EXPECT_FALSE(firewall_state(true));
  EXPECT_FALSE(firewall_fix());
  EXPECT_EQ(firewall_allow_now(), 1);
  EXPECT_EQ(win.queries, 0);
  set_firewall_system_for_tests(std::nullopt);
  // This build's own system has no packaged Windows program.
  EXPECT_FALSE(firewall_state(true));
  EXPECT_FALSE(firewall_fix());
}

// Ends with the dashed line, so whatever a case appends is read as rule rows. Incoming traffic is
// denied by default, so the head alone already blocks the port.
const char* UFW_HEAD =
    "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n"
    "New profiles: skip\n\nTo                         Action      From\n--                         ------      ----\n";

// Port 1176 is tried against each status text. A true verdict comes from the default policy or
// from a matching deny row; nullopt covers both an inactive ufw and an allowed port.
TEST(Firewall, UfwStatusVerdicts) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<bool> blocks;
  };
  const std::string head = UFW_HEAD;
  const std::vector<Case> cases = {
      {"inactive", "Status: inactive\n", std::nullopt},
      {"default deny, only ssh", head + "22/tcp                     ALLOW IN    Anywhere\n", true},
      {"port allowed", head + "1176/tcp                   ALLOW IN    Anywhere\n", std::nullopt},
      {"range allowed", head + "1100:1200/tcp              ALLOW IN    Anywhere\n", std::nullopt},
      {"udp only", head + "1176/udp                   ALLOW IN    Anywhere\n", true},
      {"lan allowed everything", head + "Anywhere                   ALLOW IN    192.168.1.0/24\n", std::nullopt},
      {"denied before allowed",
       head + "1176                       DENY IN     Anywhere\n1176/tcp                   ALLOW IN    Anywhere\n",
       true},
      {"default allow", "Status: active\nDefault: allow (incoming), allow (outgoing)\n", std::nullopt},
      {"another port number inside", head + "11760/tcp                  ALLOW IN    Anywhere\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_ufw_blocks(c.text, 1176), c.blocks) << c.what;
}

// The rule file must name the port itself, or a range around it such as 1170:1180, in an allow
// tuple. For the firewalld zone, an open tcp port or range or an ACCEPT target lifts the block,
// while the same port over udp does not.
TEST(Firewall, UfwRuleFileAndFirewalldZone) {
  EXPECT_TRUE(_ufw_rules_allow("### tuple ### allow tcp 1176 0.0.0.0/0 any 0.0.0.0/0 in\n", 1176));
  EXPECT_TRUE(_ufw_rules_allow("### tuple ### allow any 1170:1180 0.0.0.0/0 any 0.0.0.0/0 in\n", 1176));
  EXPECT_FALSE(_ufw_rules_allow("### tuple ### deny tcp 1176 0.0.0.0/0 any 0.0.0.0/0 in\n", 1176));
  EXPECT_FALSE(_ufw_rules_allow("### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n", 1176));
  const std::string zone = "public (active)\n  target: default\n  services: ssh dhcpv6-client\n  ports: ";
  EXPECT_TRUE(_firewalld_blocks(zone + "8080/tcp\n", 1176));
  EXPECT_FALSE(_firewalld_blocks(zone + "1176/tcp\n", 1176));
  EXPECT_FALSE(_firewalld_blocks(zone + "1000-2000/tcp\n", 1176));
  EXPECT_TRUE(_firewalld_blocks(zone + "1176/udp\n", 1176));
  EXPECT_FALSE(_firewalld_blocks("trusted (active)\n  target: ACCEPT\n", 1176));
}

// A host whose helper programs and files are a table.
LanFirewallProbe probe_of(std::map<std::string, platform::ChildResult> runs, std::map<std::string, std::string> files) {
  LanFirewallProbe p;
  p.run = [runs](const std::vector<std::string>& argv) -> std::optional<platform::ChildResult> {
    // Joins the arguments with single blanks, so the table keys read like typed commands, such as
    // "ufw status verbose".
    std::string key;
    for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
    auto it = runs.find(key);
    if (it == runs.end()) return std::nullopt;  // not installed
    return it->second;
  };
  p.read_file = [files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    // Stands for a file that is absent or may not be read; the hint code cannot tell the two
    // apart.
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return p;
}

TEST(Firewall, LanHintNamesTheOneCommand) {
  const std::string head = UFW_HEAD;
  // ufw run as root.
  Json h = lan_firewall_hint(1176, probe_of({{"ufw status verbose", {0, false, head}}}, {}));
  EXPECT_EQ(h, (Json{{"tool", "ufw"}, {"blocked", true}, {"command", "sudo ufw allow 1176/tcp"}}));
  EXPECT_EQ(lan_firewall_hint(1176, probe_of({{"ufw status verbose",
                                               {0, false, head + "1176                       ALLOW IN    Anywhere\n"}}},
                                             {})),
            Json::object());
  // ufw without root: the switch and default from the files, the rules unreadable.
  const std::map<std::string, std::string> on = {{"/etc/ufw/ufw.conf", "# comment\nENABLED=yes\n"},
                                                 {"/etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n"}};
  // The non-zero exit code sends lan_firewall_hint to the configuration files.
  const platform::ChildResult need_root{1, false, "ERROR: You need to be root to run this script\n"};
  h = lan_firewall_hint(1234, probe_of({{"ufw status verbose", need_root}}, on));
  // blocked is false here because user.rules is not in the table, though ufw is on and drops by
  // default.
  EXPECT_EQ(h, (Json{{"tool", "ufw"}, {"blocked", false}, {"command", "sudo ufw allow 1234/tcp"}}));
  // The same host with its rules readable: the allow tuple for 1234 removes the hint.
  auto readable = on;
  readable["/etc/ufw/user.rules"] = "### tuple ### allow tcp 1234 0.0.0.0/0 any 0.0.0.0/0 in\n";
  EXPECT_EQ(lan_firewall_hint(1234, probe_of({{"ufw status verbose", need_root}}, readable)), Json::object());
  // With ufw switched off, the DROP default no longer matters.
  auto off = on;
  off["/etc/ufw/ufw.conf"] = "ENABLED=no\n";
  EXPECT_EQ(lan_firewall_hint(1234, probe_of({{"ufw status verbose", need_root}}, off)), Json::object());
  // firewalld running with the default zone closed.
  h = lan_firewall_hint(1176,
                        probe_of({{"firewall-cmd --state", {0, false, "running\n"}},
                                  {"firewall-cmd --list-all", {0, false, "public\n  target: default\n  ports: \n"}}},
                                 {}));
  // ufw has no entry in either table, so the check falls through to firewalld, whose empty
  // "ports:" line leaves 1176 closed.
  EXPECT_EQ(h["tool"], "firewalld");
  EXPECT_EQ(h["command"], "sudo firewall-cmd --permanent --add-port=1176/tcp && sudo firewall-cmd --reload");
  EXPECT_EQ(lan_firewall_hint(1176, probe_of({{"firewall-cmd --state", {252, false, "not running\n"}}}, {})),
            Json::object());
  // Neither installed.
  EXPECT_EQ(lan_firewall_hint(1176, probe_of({}, {})), Json::object());
}

}  // namespace
}  // namespace tess::host
