// A stand-in service written in Python (tools/*_sim.py), started for one test on a loopback
// address, and the self-signed certificates such services present.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

extern char** environ;

namespace tess::testing {

// dir/name.pem and dir/name.key: a self-signed EC certificate for 127.0.0.1 (quick to make).
inline bool make_test_cert(const std::filesystem::path& dir, const std::string& name) {
  return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                      (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()}) == 0;
}

// python3 script --port-file F args...; the script writes its port to F once it listens.
class PythonSim {
 public:
  PythonSim(const std::string& script, const std::filesystem::path& port_file, std::vector<std::string> extra) {
    std::filesystem::remove(port_file);
    std::vector<std::string> argv = {"python3", script, "--port-file", port_file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(port_file);
    in >> port_;
  }
  ~PythonSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PythonSim(const PythonSim&) = delete;
  PythonSim& operator=(const PythonSim&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tess::testing
