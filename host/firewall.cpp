/*
 * Finds out whether the host's firewall keeps others out, and how to open it. For Windows,
 * firewall_state runs a PowerShell query through a FirewallSystem and _fw_classify compares the
 * rules with the active network profiles; firewall_fix starts the program elevated and
 * firewall_allow_now replaces its rules. For Linux, lan_firewall_hint asks ufw first and firewalld
 * second through a LanFirewallProbe. Both sides keep a 20 second cache under fw_cache_mutex, which
 * is released while the slow commands run.
 */
#include "host/firewall.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "platform/os_notify.h"

namespace tess::host {
namespace {

using core::lower;
using core::trim;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  // getline yields nothing after a final separator, so the empty last field is added by hand: "a|"
  // gives "a" and "". An empty string gives no fields at all.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) {
    // PowerShell ends its lines with CRLF; a '\r' left behind would make comparisons with exact
    // words fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A rule's profile text is either "Any" or a comma list such as "Domain, Private". Entries are
// compared whole, trimmed and without regard to case.
bool covers(const std::string& profile_text, const std::string& profile) {
  const std::string text = lower(profile_text);
  if (text == "any") return true;
  for (const std::string& entry : split(text, ','))
    if (trim(entry) == lower(profile)) return true;
  return false;
}

// Guards the Windows state cache and the Linux hint cache.
Mutex fw_cache_mutex;
// Stands in for system_firewall() while set; current_system() picks between the two.
std::optional<FirewallSystem> FW_SYS GUARDED_BY(fw_cache_mutex);
double FW_T GUARDED_BY(fw_cache_mutex) = 0;
// Tells "nothing cached" from a cached nullopt in FW_V, so a failed query is remembered as well.
bool FW_HAVE GUARDED_BY(fw_cache_mutex) = false;
std::optional<Json> FW_V GUARDED_BY(fw_cache_mutex);
// On the core::mono_seconds clock, whereas FW_T follows the now() of the system in use.
double LAN_T GUARDED_BY(fw_cache_mutex) = 0;
std::optional<Json> LAN_V GUARDED_BY(fw_cache_mutex);

// Returns a copy, so callers run its functions after the mutex is released and a swap meanwhile
// does not touch them.
FirewallSystem current_system() {
  MutexLock g(fw_cache_mutex);
  return FW_SYS ? *FW_SYS : system_firewall();
}

}  // namespace

FirewallSystem system_firewall() {
  FirewallSystem sys;
  // Only the packaged Windows program has rules of its own to check; the Windows parts join
  // with the Windows build.
  sys.exe = []() -> std::optional<std::string> { return std::nullopt; };
  // With no exe the callers stop before they reach this or run_elevated; both are still set so
  // that the members can be called.
  sys.powershell = [](const std::string&, double) -> std::optional<std::string> { return std::nullopt; };
  sys.run_elevated = [](const std::string&, const std::string&) -> long { return 0; };
  sys.now = core::mono_seconds;
  return sys;
}

void set_firewall_system_for_tests(std::optional<FirewallSystem> sys) {
  MutexLock g(fw_cache_mutex);
  FW_SYS = std::move(sys);
  // A state worked out with the previous system must not be served for the new one.
  FW_T = 0;
  FW_HAVE = false;
  FW_V.reset();
}

// Sorts the enabled inbound rules into allow and block lists, then looks up each active profile in
// both. With "Allow|Any" and "Block|Public" rules and the profiles Private and Public, blocked is
// [Public], missing is empty and ok is false.
Json _fw_classify(const std::vector<std::string>& rules, const std::vector<std::string>& profiles) {
  std::vector<std::string> active;
  for (const std::string& p : profiles) {
    std::string t = trim(p);
    if (t.empty()) continue;
    // The connection query says "DomainAuthenticated" where firewall rules say "Domain"; without
    // this the two would not match.
    if (t == "DomainAuthenticated") t = "Domain";
    active.push_back(t);
  }
  // Counts the lines as given, including disabled, outbound and malformed ones that are skipped
  // below.
  const int count = static_cast<int>(rules.size());
  std::vector<std::string> allow, block;
  for (const std::string& line : rules) {
    std::vector<std::string> parts = split(line, '|');
    for (auto& p : parts) p = trim(p);
    // The indexes follow the order printed by _fw_query_script: enabled, action, profile,
    // direction. The size check comes first because a short line has no parts[3].
    if (parts.size() < 4 || parts[0] != "True" || parts[3] != "Inbound") continue;
    (parts[1] == "Allow" ? allow : block).push_back(parts[2]);
  }
  Json blocked = Json::array(), missing = Json::array();
  for (const std::string& p : active) {
    // Tested apart from the allow rules, since in Windows a block rule beats an allow rule.
    if (std::any_of(block.begin(), block.end(), [&](const std::string& r) { return covers(r, p); }))
      blocked.push_back(p);
    if (std::none_of(allow.begin(), allow.end(), [&](const std::string& r) { return covers(r, p); }))
      missing.push_back(p);
  }
  // With no active profile both lists stay empty, so the result is ok.
  const bool ok = blocked.empty() && missing.empty();
  return Json{{"ok", ok}, {"blocked", blocked}, {"missing", missing}, {"profiles", active}, {"rules", count}};
}

namespace {

// $p set to the program path, then the pipeline that yields its firewall rules.
std::string program_rules(const std::string& exe) {
  // The path sits inside a single-quoted PowerShell string, so its own quotes must be escaped or
  // they would end the string early.
  return "$p='" + platform::ps_single_quoted(exe) +
         "'; Get-NetFirewallApplicationFilter -Program $p -ErrorAction SilentlyContinue | "
         "Get-NetFirewallRule -ErrorAction SilentlyContinue";
}

}  // namespace

std::string _fw_query_script(const std::string& exe) {
  // Prints one line per rule, then "--", then one network category per connection. firewall_state
  // splits at that marker, and _fw_classify relies on the field order.
  return program_rules(exe) +
         " | ForEach-Object { \"$($_.Enabled)|$($_.Action)|$($_.Profile)|$($_.Direction)\" }; "
         "'--'; Get-NetConnectionProfile | ForEach-Object { $_.NetworkCategory }";
}

std::string _fw_allow_script(const std::string& exe) {
  // The program's existing rules go first, because a block rule left in place would override the
  // new allow rule. $p is set by program_rules and used again here.
  return program_rules(exe) +
         " | Remove-NetFirewallRule -ErrorAction SilentlyContinue; "
         "New-NetFirewallRule -DisplayName 'Tessarine' -Description 'Lets phones reach the Tessarine dashboard' "
         "-Direction Inbound -Action Allow -Profile Any -Program $p | Out-Null";
}

std::optional<Json> firewall_state(bool force) {
  const FirewallSystem sys = current_system();
  // Taken before the query, so the cached state's age includes the time the query took.
  const double now = sys.now();
  {
    MutexLock g(fw_cache_mutex);
    // Exactly 20 seconds counts as expired. FW_V may hold nullopt here, which is returned like any
    // other cached result.
    if (!force && FW_HAVE && now - FW_T < FW_CACHE_S) return FW_V;
  }
  std::optional<Json> result;
  try {
    if (auto exe = sys.exe()) {
      if (auto out = sys.powershell(_fw_query_script(*exe), FW_QUERY_LIMIT_S)) {
        std::vector<std::string> rules, profiles;
        bool after = false;
        for (const std::string& line : lines_of(*out)) {
          if (!after && trim(line) == "--") {
            after = true;
            continue;
          }
          // Blank lines after the marker may pass, since _fw_classify drops empty profiles; blank
          // rule lines are left out here because they would raise the rule count.
          if (after)
            profiles.push_back(line);
          else if (!trim(line).empty())
            rules.push_back(line);
        }
        result = _fw_classify(rules, profiles);
      }
    }
  } catch (...) {
    dbg("firewall_state");
    result.reset();
  }
  MutexLock g(fw_cache_mutex);
  FW_T = now;
  FW_HAVE = true;
  FW_V = result;
  return result;
}

bool firewall_fix() {
  const FirewallSystem sys = current_system();
  const auto exe = sys.exe();
  if (!exe) return false;
  long rc = 0;
  try {
    rc = sys.run_elevated(*exe, "--allow-firewall");
  } catch (...) {
    dbg("firewall_fix");
    rc = 0;
  }
  {
    MutexLock g(fw_cache_mutex);
    // Dropped whatever the outcome, so the next firewall_state call asks Windows again.
    FW_T = 0;
    FW_HAVE = false;
  }
  // ShellExecute reports success with a value above 32. That covers the launch, not what the
  // elevated run achieved; the 0 set after an exception gives false.
  return rc > 32;
}

int firewall_allow_now() {
  const FirewallSystem sys = current_system();
  const auto exe = sys.exe();
  if (!exe) return 1;
  try {
    return sys.powershell(_fw_allow_script(*exe), FW_ALLOW_LIMIT_S) ? 0 : 1;
  } catch (...) {
    dbg("firewall_allow_now");
    return 1;
  }
}

// ---------------------------------------------------------------- Linux, read only

namespace {

// "1176", "1176/tcp", "1100:1200/tcp", "Anywhere" (every port); v6 forms end in " (v6)".
bool ufw_to_matches(std::string to, int port) {
  to = trim(to);
  // Cuts the suffix off first, so "1176/tcp (v6)" is left as "1176/tcp" and its protocol compares
  // cleanly.
  if (auto v6 = to.find(" (v6)"); v6 != std::string::npos) to = to.substr(0, v6);
  if (to == "Anywhere") return true;
  std::string ports = to, proto;
  if (auto slash = to.find('/'); slash != std::string::npos) {
    ports = to.substr(0, slash);
    proto = to.substr(slash + 1);
  }
  // No protocol means the rule covers tcp too; udp rules do not help, as the port is wanted over
  // tcp.
  if (!proto.empty() && proto != "tcp") return false;
  for (const std::string& item : split(ports, ',')) {
    const auto colon = item.find(':');
    try {
      if (colon == std::string::npos) {
        // stoi alone would accept "1176abc" as 1176, so the item must consist of digits.
        if (!item.empty() && std::all_of(item.begin(), item.end(), ::isdigit) && std::stoi(item) == port) return true;
      } else {
        const std::string a = item.substr(0, colon), b = item.substr(colon + 1);
        if (a.empty() || b.empty() || !std::all_of(a.begin(), a.end(), ::isdigit) ||
            !std::all_of(b.begin(), b.end(), ::isdigit))
          continue;
        // Both ends belong to the range: "1100:1200" matches 1100, 1176 and 1200.
        if (std::stoi(a) <= port && port <= std::stoi(b)) return true;
      }
    } catch (...) {
      // a number too long to be a port matches nothing
    }
  }
  return false;
}

}  // namespace

// Walks the status text once: the header gives the switch and the default policy, and the rows
// after the dashed line are tried in order. The first inbound row that matches the port decides;
// the default counts only when none does.
std::optional<bool> _ufw_blocks(const std::string& status_verbose, int port) {
  bool active = false, default_deny = false, table = false;
  for (const std::string& raw : lines_of(status_verbose)) {
    const std::string line = trim(raw);
    if (line.rfind("Status:", 0) == 0) active = trim(line.substr(7)) == "active";
    if (line.rfind("Default:", 0) == 0) {
      const std::string l = lower(line);
      const auto in = l.find("(incoming)");
      // Only the words before "(incoming)" matter. In "deny (outgoing)" further along the line the
      // same word says nothing about inbound traffic.
      const std::string before = in == std::string::npos ? "" : l.substr(0, in);
      default_deny = before.find("deny") != std::string::npos || before.find("reject") != std::string::npos;
    }
    if (line.rfind("--", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || line.empty()) continue;
    // Columns are separated by two or more blanks: To, Action, From.
    std::vector<std::string> cols;
    size_t i = 0;
    while (i < line.size()) {
      // A single blank belongs to the column, so "1176/tcp (v6)" and "ALLOW IN" stay whole.
      size_t j = line.find("  ", i);
      if (j == std::string::npos) j = line.size();
      cols.push_back(trim(line.substr(i, j - i)));
      i = line.find_first_not_of(' ', j);
      if (i == std::string::npos) break;
    }
    if (cols.size() < 2 || !ufw_to_matches(cols[0], port)) continue;
    const std::string action = cols[1];
    if (action.find("OUT") != std::string::npos && action.find("IN") == std::string::npos) continue;
    // ufw takes the first rule that matches.
    if (action.rfind("ALLOW", 0) == 0 || action.rfind("LIMIT", 0) == 0) return std::nullopt;
    if (action.rfind("DENY", 0) == 0 || action.rfind("REJECT", 0) == 0) return true;
  }
  if (!active || !default_deny) return std::nullopt;
  return true;
}

bool _ufw_rules_allow(const std::string& user_rules, int port) {
  // "### tuple ### allow tcp 1176 0.0.0.0/0 any 0.0.0.0/0 in"
  for (const std::string& raw : lines_of(user_rules)) {
    const std::string line = trim(raw);
    if (line.rfind("### tuple ###", 0) != 0) continue;
    // Skips the 13 characters of "### tuple ###"; the fields after it are separated by blanks.
    std::istringstream in(line.substr(13));
    std::string action, proto, dport, dst, sport, src, dir;
    in >> action >> proto >> dport >> dst >> sport >> src >> dir;
    if (action != "allow" && action != "limit") continue;
    // A tuple that ends before the direction field leaves dir empty and is taken as inbound.
    if (dir != "in" && !dir.empty()) continue;
    if (proto != "any" && proto != "tcp") continue;
    if (dport == "any" || ufw_to_matches(dport, port)) return true;
  }
  return false;
}

// Assumes the port is refused until an accepting target or a matching tcp entry under "ports"
// shows otherwise, so empty text gives true.
bool _firewalld_blocks(const std::string& list_all, int port) {
  for (const std::string& raw : lines_of(list_all)) {
    const std::string line = trim(raw);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (key == "target" && (value == "ACCEPT" || value == "accept")) return false;
    if (key == "ports") {
      std::istringstream in(value);
      std::string item;
      while (in >> item) {
        std::string range = item.substr(0, item.find('/'));
        const std::string proto = item.find('/') == std::string::npos ? "" : item.substr(item.find('/') + 1);
        if (proto != "tcp") continue;
        // firewalld writes ranges as "1000-2000"; turned into "1000:2000" they can go through the
        // ufw matcher.
        std::replace(range.begin(), range.end(), '-', ':');
        if (ufw_to_matches(range, port)) return false;
      }
    }
  }
  return true;
}

LanFirewallProbe system_lan_probe() {
  LanFirewallProbe p;
  p.run = [](const std::vector<std::string>& argv) { return platform::run_child(argv, 5.0, true); };
  p.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file must differ from an empty one: lan_firewall_hint reports blocked as false
    // when the rules could not be read.
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
  };
  return p;
}

Json lan_firewall_hint(int port, const LanFirewallProbe& probe) {
  const std::string p = std::to_string(port);
  // ufw: "ufw status" needs root; without it the switch and the default policy are in files
  // everybody may read, the rules in one only root reads.
  auto ufw = probe.run({"ufw", "status", "verbose"});
  if (ufw && ufw->exit_code == 0 && ufw->out.find("Status:") != std::string::npos) {
    if (auto blocks = _ufw_blocks(ufw->out, port))
      return Json{{"tool", "ufw"}, {"blocked", true}, {"command", "sudo ufw allow " + p + "/tcp"}};
  } else if (auto conf = probe.read_file("/etc/ufw/ufw.conf")) {
    bool enabled = false;
    for (const std::string& line : lines_of(*conf))
      if (trim(line) == "ENABLED=yes") enabled = true;
    // A missing file reads as empty, which leaves deny false and gives no ufw hint.
    const auto defaults = probe.read_file("/etc/default/ufw").value_or("");
    bool deny = false;
    for (const std::string& line : lines_of(defaults)) {
      const std::string t = trim(line);
      if (t.rfind("DEFAULT_INPUT_POLICY=", 0) == 0)
        deny = t.find("DROP") != std::string::npos || t.find("REJECT") != std::string::npos;
    }
    if (enabled && deny) {
      const auto rules = probe.read_file("/etc/ufw/user.rules");
      // Unreadable rules still give the hint, but with blocked false, as an allow rule may exist
      // there.
      if (!rules || !_ufw_rules_allow(*rules, port))
        return Json{{"tool", "ufw"}, {"blocked", rules.has_value()}, {"command", "sudo ufw allow " + p + "/tcp"}};
    }
  }
  auto state = probe.run({"firewall-cmd", "--state"});
  if (state && state->exit_code == 0 && trim(state->out) == "running") {
    auto all = probe.run({"firewall-cmd", "--list-all"});
    // If the zone cannot be listed while firewalld runs, the hint is given as likely, not certain.
    const bool known = all && all->exit_code == 0;
    if (!known || _firewalld_blocks(all->out, port))
      return Json{{"tool", "firewalld"},
                  {"blocked", known},
                  {"command", "sudo firewall-cmd --permanent --add-port=" + p + "/tcp && sudo firewall-cmd --reload"}};
  }
  return Json::object();
}

Json lan_firewall_hint_cached(int port) {
  const double now = core::mono_seconds();
  {
    MutexLock g(fw_cache_mutex);
    if (LAN_V && now - LAN_T < FW_CACHE_S) return *LAN_V;
  }
  const LanFirewallProbe probe = system_lan_probe();
  Json hint;
  try {
    hint = lan_firewall_hint(port, probe);
  } catch (...) {
    dbg("lan_firewall_hint");
    // A failure becomes an empty hint and is cached like a real one, so it is not retried on each
    // call.
    hint = Json::object();
  }
  MutexLock g(fw_cache_mutex);
  LAN_T = now;
  LAN_V = hint;
  return hint;
}

}  // namespace tess::host
