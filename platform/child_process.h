// Running a helper program of the operating system: argv only (no shell), a time limit,
// standard output captured when asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tess::platform {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit by itself (killed at the limit, or a signal)
  bool timed_out = false;
  std::string out;  // standard output, when captured
};

// Runs argv[0] (looked up in PATH) with argv; waits at most timeout_s, then kills it.
// nullopt when the program could not be started.
std::optional<ChildResult> run_child(const std::vector<std::string>& argv, double timeout_s,
                                     bool capture_stdout = false);

// Starts argv in a process group of its own and returns its pid without waiting; -1 on failure.
int spawn_child(const std::vector<std::string>& argv);

}  // namespace tess::platform
