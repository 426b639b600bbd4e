/*
 * Builds a virtual network from Linux namespaces, a bridge and veth pairs by running ip and
 * nsenter, and runs processes inside it. enter_private_network has to succeed first, since the
 * ShowNet and UnitNet constructors check the flag it sets. A ShowNet must exist before a UnitNet,
 * which plugs its host end into the bridge by name. A forked process that only sleeps keeps each
 * unit's namespace alive, and its pid is how later commands, the simulator and helpers get in.
 * Child output goes to temporary files that are read back by name.
 */
#include "tests/net/show_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TESS_SIM_BINARY
#error "TESS_SIM_BINARY names the simulator to run"
#endif

namespace tess::testing::net {

namespace {

bool PRIVATE = false;

void require_private() {
  if (!PRIVATE) throw std::logic_error("refusing to change interfaces outside a private network namespace");
}

// Searches fixed directories because execv does not look at PATH. If nothing is found the bare
// name is returned, and running it normally ends with exit code 127.
std::string which(const std::string& prog) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + prog;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return prog;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Only "lo" may exist in a namespace we just made; anything else means we are not where we
// think we are.
bool only_loopback() {
  // The list ends with an entry whose index is 0. A failure to read it counts as not empty, so the
  // caller refuses to go on.
  struct if_nameindex* list = if_nameindex();
  if (!list) return false;
  bool ok = true;
  for (auto* p = list; p->if_index != 0; ++p) ok = ok && std::strcmp(p->if_name, "lo") == 0;
  if_freenameindex(list);
  return ok;
}

// In a forked child: output to fd, then the program.
[[noreturn]] void exec_into(int fd, const std::vector<std::string>& argv) {
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the null end mark and returns only on failure; _exit then ends the child without
  // running exit handlers or flushing buffers copied from the parent.
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace

std::string enter_private_network() {
  if (PRIVATE) return "";
  // unshare moves only the calling thread; threads and children started later inherit the new
  // namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a private network namespace (unshare -n: ") + std::strerror(errno) +
           "); the show-network tests need root or CAP_SYS_ADMIN";
  }
  if (!only_loopback()) return "the new network namespace is not empty";
  PRIVATE = true;
  // On failure the flag is taken back, so the constructors keep refusing even though the process
  // stays in the new namespace.
  if (run({which("ip"), "link", "set", "lo", "up"}) != 0) {
    PRIVATE = false;
    return "\"ip\" (iproute2) is missing or failed; tools/bootstrap.sh installs it";
  }
  return "";
}

bool in_private_network() {
  return PRIVATE;
}

// Output goes to a file, not a pipe, so a child that writes a lot cannot block while the parent
// sits in waitpid.
int run(const std::vector<std::string>& argv, std::string* out) {
  char tmpl[] = "/tmp/tess-net-run-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  const pid_t pid = ::fork();
  if (pid == 0) exec_into(fd, argv);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) {
    std::ifstream in(tmpl);
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
  }
  ::close(fd);
  ::unlink(tmpl);
  // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void must(const std::vector<std::string>& argv) {
  std::string out;
  if (run(argv, &out) != 0) throw std::runtime_error(joined(argv) + " failed: " + out);
}

ShowNet::ShowNet(const std::vector<std::string>& host_addrs, const std::vector<std::string>& routes) {
  require_private();
  const std::string ip = which("ip");
  must({ip, "link", "add", BRIDGE, "type", "bridge"});
  // Forward at once: a port that comes up takes part without the spanning-tree delay.
  must({ip, "link", "set", BRIDGE, "type", "bridge", "forward_delay", "0", "stp_state", "0"});
  for (const auto& a : host_addrs) must({ip, "addr", "add", a, "dev", BRIDGE});
  must({ip, "link", "set", BRIDGE, "up"});
  // Routes come after the bridge is up, because the kernel rejects a route over a device that is
  // down.
  for (const auto& r : routes) must({ip, "route", "add", r, "dev", BRIDGE});
}

ShowNet::~ShowNet() {
  // run() is used instead of must() so that a failure cannot throw out of the destructor.
  run({which("ip"), "link", "del", BRIDGE});
}

UnitNet::UnitNet(const std::string& name, const std::string& addr, const std::vector<std::string>& routes)
    : name_(name), addr_(addr), host_end_("tv-" + name), routes_(routes) {
  require_private();
  // Linux allows 15 characters in an interface name; "tv-" takes three, which leaves 12 for the
  // unit.
  if (host_end_.size() > 15) throw std::invalid_argument("unit name too long for an interface: " + name);
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  holder_ = ::fork();
  if (holder_ == 0) {
    // Holds the unit's namespace; ends with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // The read blocks until the child has tried unshare. Before that its pid still stands for the
  // host's namespace, and eth0 would be created there. If the child dies without writing, ok stays
  // 0.
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (!ok) throw std::runtime_error("the unit namespace could not be made");
  const std::string ip = which("ip");
  must({ip, "link", "add", host_end_, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(holder_)});
  must({ip, "link", "set", host_end_, "master", ShowNet::BRIDGE, "up"});
  in_ns({ip, "link", "set", "lo", "up"});
  in_ns({ip, "addr", "add", addr_, "dev", "eth0"});
  in_ns({ip, "link", "set", "eth0", "up"});
  for (const auto& r : routes_) in_ns({ip, "route", "add", r, "dev", "eth0"});
}

UnitNet::~UnitNet() {
  stop_sim();
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
    // A stopped helper is gone already (and kill(-1) would reach every process of ours).
    if (it->first > 0) {
      ::kill(it->first, SIGKILL);
      ::waitpid(it->first, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(it->second, ec);
  }
  // Deleting one end of a veth pair removes the other end too.
  run({which("ip"), "link", "del", host_end_});
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  std::error_code ec;
  if (!sim_log_.empty()) std::filesystem::remove(sim_log_, ec);
}

void UnitNet::in_ns(std::vector<std::string> argv) const {
  // With holder 4321, "ip link" becomes "nsenter -t 4321 -n ip link"; -n switches the network
  // only, so files and programs remain the host's.
  argv.insert(argv.begin(), {which("nsenter"), "-t", std::to_string(holder_), "-n"});
  must(argv);
}

void UnitNet::cable(bool plugged) {
  // Only the host end changes: eth0 loses its carrier, while the unit's processes and their open
  // sockets stay.
  must({which("ip"), "link", "set", host_end_, plugged ? "up" : "down"});
}

void UnitNet::set_address(const std::string& addr) {
  const std::string ip = which("ip");
  in_ns({ip, "addr", "del", addr_, "dev", "eth0"});
  in_ns({ip, "addr", "add", addr, "dev", "eth0"});
  // Removing the last address on a link drops its routes, but another address may have kept them;
  // "replace" works in both cases.
  for (const auto& r : routes_) in_ns({ip, "route", "replace", r, "dev", "eth0"});
  addr_ = addr;
}

void UnitNet::add_address(const std::string& addr) {
  in_ns({which("ip"), "addr", "add", addr, "dev", "eth0"});
}

void UnitNet::start_sim(const std::filesystem::path& scenario, const std::vector<std::string>& args) {
  stop_sim();
  // The log is created once and opened for appending, so sim_output() covers all runs of this
  // unit's simulator.
  if (sim_log_.empty()) {
    char tmpl[] = "/tmp/tess-net-sim-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    sim_log_ = tmpl;
  }
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/net";
  std::vector<std::string> argv{TESS_SIM_BINARY, scenario.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The parent returns right after the fork, without waiting for the simulator to be ready.
  sim_ = ::fork();
  if (sim_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    exec_into(::open(sim_log_.c_str(), O_WRONLY | O_APPEND), argv);
  }
}

void UnitNet::stop_sim() {
  if (sim_ <= 0) return;
  ::kill(sim_, SIGKILL);
  ::waitpid(sim_, nullptr, 0);
  sim_ = -1;
}

int UnitNet::start_helper(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool private_run) {
  char tmpl[] = "/tmp/tess-net-helper-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/net";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    // The mounts are made private before /run is covered; where they are shared, the empty /run
    // would otherwise spread to the host.
    if (private_run &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0))
      ::_exit(125);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    exec_into(fd, argv);
  }
  ::close(fd);
  // Entries are never erased, so a helper's number, its index here, stays valid after it is
  // stopped, and so does its output.
  helpers_.emplace_back(pid, tmpl);
  return static_cast<int>(helpers_.size() - 1);
}

void UnitNet::stop_helper(int helper) {
  if (helper < 0 || static_cast<size_t>(helper) >= helpers_.size()) return;
  pid_t& pid = helpers_[static_cast<size_t>(helper)].first;
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int UnitNet::exec(const std::vector<std::string>& argv, std::string* out) const {
  // Enters the namespace as in_ns does, but hands the exit code back instead of throwing.
  std::vector<std::string> full{which("nsenter"), "-t", std::to_string(holder_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, out);
}

std::string UnitNet::helper_output(int helper) const {
  if (helper < 0 || static_cast<size_t>(helper) >= helpers_.size()) return "";
  std::ifstream in(helpers_[static_cast<size_t>(helper)].second);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string UnitNet::sim_output() const {
  std::ifstream in(sim_log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tess::testing::net
