#include "tests/support/server_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

extern char** environ;

namespace tess::testing {

namespace {

// The system's ALSA configuration without the JACK plugin: a JACK client killed while it held
// JACK's shared lock would otherwise wedge every later test's sound library. The files of the
// configuration folders are listed one by one, the JACK ones left out. Empty when the system
// has no ALSA configuration.
std::string private_alsa_config(const std::filesystem::path& dir) {
  std::ifstream in("/usr/share/alsa/alsa.conf");
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  for (const std::string folder : {"/etc/alsa/conf.d", "/usr/etc/alsa/conf.d", "/var/lib/alsa/conf.d"}) {
    const std::string quoted = "\"" + folder + "\"";
    const size_t at = conf.find(quoted);
    if (at == std::string::npos) continue;
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("jack") == std::string::npos && e.path().extension() == ".conf") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::string list;
    for (const auto& f : files) list += "\"" + f + "\" ";
    conf.replace(at, quoted.size(), list);
  }
  const auto path = dir / "alsa.conf";
  std::ofstream(path) << conf;
  return path.string();
}

}  // namespace

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options opts) {
  char tmpl[] = "/tmp/tess-it-XXXXXX";
  temp_root_ = mkdtemp(tmpl);
  data_dir_ = opts.data_dir.empty() ? temp_root_ / "data" : opts.data_dir;
  out_file_ = temp_root_ / "output.txt";
  // A free port can be taken by a parallel test between our probe and the child's bind;
  // then the child says so and we try another one.
  for (int attempt = 0;; ++attempt) {
    port_ = opts.port ? opts.port : free_port();
    if (launch(opts)) return;
    if (opts.port || attempt == 4 || output().find("Can't start on port") == std::string::npos)
      throw std::runtime_error("tessarine exited early: " + output());
  }
}

bool ServerProcess::launch(const Options& opts) {
  exited_ = false;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TESSARINE_DATA_DIR=", 0) == 0 || kv.rfind("PALISADE_PORT=", 0) == 0) continue;
    // A variable given in opts.env replaces the inherited one (getenv finds the first).
    if (opts.env.count(kv.substr(0, kv.find('=')))) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("TESSARINE_DATA_DIR=" + data_dir_.string());
  // Runtime and temporary folders of its own, so nothing one killed test leaves there
  // (sockets, locks) is met by the next; no sound server is started on its behalf.
  std::map<std::string, std::string> own;
  std::error_code ec;
  for (const char* sub : {"run", "tmp"}) {
    std::filesystem::create_directories(temp_root_ / sub, ec);
    std::filesystem::permissions(temp_root_ / sub, std::filesystem::perms::owner_all, ec);
  }
  own["XDG_RUNTIME_DIR"] = (temp_root_ / "run").string();
  own["TMPDIR"] = (temp_root_ / "tmp").string();
  own["JACK_NO_START_SERVER"] = "1";
  if (const std::string alsa = private_alsa_config(temp_root_); !alsa.empty()) own["ALSA_CONFIG_PATH"] = alsa;
  for (const auto& [k, v] : own) {
    if (opts.env.count(k)) continue;
    // Replaces the inherited one: getenv finds the first.
    std::erase_if(env_text, [&k = k](const std::string& kv) { return kv.rfind(k + "=", 0) == 0; });
    env_text.push_back(k + "=" + v);
  }
  if (!opts.env.count("PALISADE_PORT")) env_text.push_back("PALISADE_PORT=" + std::to_string(port_));
  for (const auto& [k, v] : opts.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = TESS_BINARY;
  std::string demo = "--demo";
  std::vector<char*> argv{bin.data()};
  if (opts.demo) argv.push_back(demo.data());
  std::vector<std::string> extra = opts.args;
  for (auto& a : extra) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Nothing of the test's (or of whoever started it) reaches the program: what it holds
    // beyond 0, 1 and 2 it opened itself.
    ::close_range(3, ~0U, 0);
    // A /dev/shm of its own where the test may make one (root of a user namespace): JACK
    // keeps its lock database there, and a server killed while its sound library held that
    // lock would otherwise wedge the sound library of every later test.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    if (opts.open_files > 0) {
      rlimit lim{static_cast<rlim_t>(opts.open_files), static_cast<rlim_t>(opts.open_files)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (!opts.wait_ready) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    try {
      if (fetch(port_, "GET", "/").status == 200) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The constructor throws, so no destructor will end it.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
  throw std::runtime_error("tessarine did not answer: " + output());
}

ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(temp_root_, ec);
}

int ServerProcess::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::string ServerProcess::output() const {
  std::ifstream in(out_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pairing_token(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "remote_token.json");
  return nlohmann::json::parse(in)["token"];
}

}  // namespace tess::testing
