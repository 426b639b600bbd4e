// Files an earlier version left readable by others are tightened at start, and the secrets
// written now are the owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

// Keeps only the nine permission bits. The failure value 01000 lies outside 0777, so a missing
// file can't match an expected mode and the check fails.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST(FileModes, ExistingFolderAndSecretsAreTightenedAtStartAndNewSecretsAreOwnerOnly) {
  TempDir root;
  const fs::path data = root.path / "data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  const char* old[] = {"remote_token.json", "apps.json", "sennheiser.json", "monitor_lock.json"};
  std::ofstream(data / "remote_token.json") << R"({"token": "an-old-token-from-before-0123"})";
  std::ofstream(data / "apps.json") << "{}";
  std::ofstream(data / "sennheiser.json") << R"({"ips": [], "v2_user": "api", "v2_pass": "pw"})";
  std::ofstream(data / "monitor_lock.json") << R"({"on": false, "salt": "", "hash": ""})";
  // The umask may already have narrowed the files as they were created; an explicit chmod makes
  // sure they really start at 0644, so 0600 later proves a change.
  for (const char* name : old) ::chmod((data / name).c_str(), 0644);
  ServerProcess::Options opts;
  opts.data_dir = data;
  // The folder and files must have their loose modes before this line, because the tightening
  // under test happens at start.
  ServerProcess srv(opts);
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* name : old) EXPECT_EQ(mode_of(data / name), 0600u) << name;
  ASSERT_EQ(fetch(srv.port(), "POST", "/monitor/lock?on=1").status, 200);
  EXPECT_EQ(mode_of(data / "monitor_lock.json"), 0600u);
  ASSERT_EQ(fetch(srv.port(), "POST", "/sennheiser/diag").status, 200);
  // This file is not among those laid out above, so its mode comes from how the server creates it.
  EXPECT_EQ(mode_of(data / "senn_diag.json"), 0600u);
}

}  // namespace
}  // namespace tess::testing
