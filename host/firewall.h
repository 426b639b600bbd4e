// Whether the host's firewall lets phones reach the dashboard: the Windows rule check and fix
// (packaged Windows program only; inert elsewhere) and, on Linux, a read-only look at ufw and
// firewalld that tells the user the one command that opens the port.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "platform/child_process.h"

namespace tess::host {

inline constexpr double FW_CACHE_S = 20.0;
inline constexpr double FW_QUERY_LIMIT_S = 20.0;
inline constexpr double FW_ALLOW_LIMIT_S = 60.0;

// What the Windows check and fix take from the system. The real parts exist only on Windows;
// tests hand in stand-ins.
struct FirewallSystem {
  // The running executable when it is the packaged Windows program; none elsewhere.
  std::function<std::optional<std::string>()> exe;
  // Runs Windows PowerShell (-NoProfile -Command script, no window) within limit seconds;
  // its output, or nullopt when it could not run or ran out of time.
  std::function<std::optional<std::string>(const std::string& script, double limit)> powershell;
  // ShellExecute with the verb "runas", hidden; the shell's result code.
  std::function<long(const std::string& exe, const std::string& args)> run_elevated;
  std::function<double()> now;
};
FirewallSystem system_firewall();
// Replaces the system parts (tests) and empties the cache; nullopt restores the system's.
void set_firewall_system_for_tests(std::optional<FirewallSystem> sys);

// Pure evaluation of the query's rule lines ("Enabled|Action|Profile|Direction") and profiles.
Json _fw_classify(const std::vector<std::string>& rules, const std::vector<std::string>& profiles);
// The query and the fix scripts for the program path.
std::string _fw_query_script(const std::string& exe);
std::string _fw_allow_script(const std::string& exe);

// The state ({ok, blocked, missing, profiles, rules}), cached 20 s unless forced; nullopt when
// there is no program path or the query failed.
std::optional<Json> firewall_state(bool force = false);
// Starts the program elevated with "--allow-firewall"; true when the user approved and it ran.
bool firewall_fix();
// The elevated run's work: 0 when the rule command ran, 1 otherwise.
int firewall_allow_now();

// ---- Linux: ufw and firewalld, read only

struct LanFirewallProbe {
  std::function<std::optional<platform::ChildResult>(const std::vector<std::string>& argv)> run;
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};
LanFirewallProbe system_lan_probe();

// {} when nothing is known to block port from the LAN; otherwise {"tool", "blocked" (true:
// certain, false: likely, the rules could not be read), "command"}.
Json lan_firewall_hint(int port, const LanFirewallProbe& probe);
// Cached 20 s, over the installed probe.
Json lan_firewall_hint_cached(int port);

// "ufw status verbose": nullopt when inactive or the port is allowed, else whether it blocks.
std::optional<bool> _ufw_blocks(const std::string& status_verbose, int port);
// The rule tuples of /etc/ufw/user.rules allow port (inbound)?
bool _ufw_rules_allow(const std::string& user_rules, int port);
// "firewall-cmd --list-all" of the default zone: whether it refuses port.
bool _firewalld_blocks(const std::string& list_all, int port);

}  // namespace tess::host
