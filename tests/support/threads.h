// The threads of this process, by the name they gave themselves.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tess::testing {

inline int threads_named(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

}  // namespace tess::testing
