// A private show network for live-mode tests: this process moves into a network namespace
// of its own (the host side, where tessarine runs), a bridge joins it to one namespace per
// simulated unit, each on a veth pair. Nothing here can reach the machine's own interfaces.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tess::testing::net {

// Moves this process into a fresh network namespace with only "lo" (up). Call at the start
// of main, before any thread exists. Returns an empty text on success, else why not.
std::string enter_private_network();
// True once enter_private_network succeeded; every other function here refuses to run
// without it.
bool in_private_network();

// Runs a program (argv, no shell) and waits for it; returns its exit code, its output in *out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);
// run(), and throws with the command and its output when it fails.
void must(const std::vector<std::string>& argv);

// The show network's switch on the host side, with the host's addresses and routes.
class ShowNet {
 public:
  // host_addrs: "10.10.1.1/24"; routes: networks reached over the bridge without an address
  // of the host on them ("10.10.2.0/24").
  ShowNet(const std::vector<std::string>& host_addrs, const std::vector<std::string>& routes = {});
  ~ShowNet();
  ShowNet(const ShowNet&) = delete;
  ShowNet& operator=(const ShowNet&) = delete;
  static constexpr const char* BRIDGE = "tbr0";
};

// One simulated unit's own network namespace, plugged into the bridge.
class UnitNet {
 public:
  // addr: "10.10.2.20/24"; routes: networks to reach over the link ("10.10.1.0/24").
  UnitNet(const std::string& name, const std::string& addr, const std::vector<std::string>& routes = {});
  ~UnitNet();
  UnitNet(const UnitNet&) = delete;
  UnitNet& operator=(const UnitNet&) = delete;

  // The cable: the host-side end of the veth pair, down or up.
  void cable(bool plugged);
  void set_address(const std::string& addr);  // replaces the unit's address
  void add_address(const std::string& addr);  // one more address on the same link (a rack in one namespace)
  const std::string& address() const { return addr_; }

  // Starts tessarine-sim inside this namespace; args follow the scenario file.
  void start_sim(const std::filesystem::path& scenario, const std::vector<std::string>& args);
  void stop_sim();
  std::string sim_output() const;

  // Starts another program inside this namespace (argv[0] a full path; env entries
  // "NAME=value" added to ours); it is killed with the unit. private_run: the program gets
  // a mount namespace of its own with an empty /run, so daemons that keep their pid file
  // there can run once per unit. Returns the helper's number for helper_output().
  int start_helper(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool private_run = false);
  std::string helper_output(int helper) const;
  // Kills a helper (SIGKILL, as a crash would) and waits for it.
  void stop_helper(int helper);
  // Runs a program inside this namespace and waits for it; its exit code, its output in *out.
  int exec(const std::vector<std::string>& argv, std::string* out = nullptr) const;

 private:
  void in_ns(std::vector<std::string> argv) const;

  std::string name_, addr_, host_end_;
  std::vector<std::string> routes_;
  pid_t holder_ = -1, sim_ = -1;
  std::filesystem::path sim_log_;
  std::vector<std::pair<pid_t, std::filesystem::path>> helpers_;
};

}  // namespace tess::testing::net
