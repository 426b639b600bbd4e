// Test helpers: a file's bytes, and a file written whole (its folder made first).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tess::show::testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace tess::show::testing
