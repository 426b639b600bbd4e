// Starts the real tessarine binary on a free port with a temporary data folder.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tess::testing {

// A folder under /tmp that lives as long as the test needs it (e.g. a data folder two
// server processes share in turn).
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tess_it_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The phone pairing token a server keeps in its data folder ("remote_token.json").
std::string pairing_token(const std::filesystem::path& data_dir);

class ServerProcess {
 public:
  struct Options {
    bool demo = true;
    int port = 0;                            // 0: a free port
    std::filesystem::path data_dir;          // empty: a fresh temporary folder
    std::map<std::string, std::string> env;  // extra environment
    bool wait_ready = true;                  // wait until "/" answers
    long open_files = 0;                     // > 0: the child's descriptor limit (soft and hard)
    std::vector<std::string> args;           // more command-line arguments ("--site-view")
  };
  ServerProcess();
  explicit ServerProcess(Options opts);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end (up to timeout); returns its exit status or -1.
  int wait_exit(int timeout_ms);
  void signal(int sig);
  // Everything the process printed so far (stdout and stderr).
  std::string output() const;

 private:
  // Starts the child on port_; false when it exited before answering.
  bool launch(const Options& opts);

  std::filesystem::path temp_root_, data_dir_, out_file_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tess::testing
