/*
 * Settles three process-wide choices: the port, the data folder and the resource directory.
 * choose_data_dir only creates and returns a folder; data_path works from whatever set_data_dir
 * stored, so that call has to come first. The resource directory is instead worked out on first
 * use, from the same packaged-or-development test that steers the data folder.
 */
#include "core/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/env.h"

namespace tess {

int PORT = 1176;

namespace core {
namespace {

fs::path DATA_DIR;
fs::path RESOURCE_DIR;

// Folds an unset variable into an empty one, so the callers here treat both alike.
std::string env(const char* name) {
  return env_text(name).value_or("");
}

fs::path packaged_resources() {
  // For a program in /opt/x/bin this gives /opt/x/share/tessarine.
  return program_dir().parent_path() / "share" / "tessarine";
}

}  // namespace

std::optional<int> parse_port(const std::string& text) {
  // Five digits at most keep the sum within int (99999 at worst), which the range check then
  // refuses. Leading zeros pass: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

void init_port() {
  const std::string text = env("PALISADE_PORT");
  if (text.empty()) {
    PORT = 1176;
    return;
  }
  auto port = parse_port(text);
  if (!port) throw std::invalid_argument("PALISADE_PORT must be a decimal port number, got '" + text + "'");
  PORT = *port;
}

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

bool is_packaged() {
  std::error_code ec;
  // Pages beside the program mark a development run, and that wins even when the shared folder has
  // them too.
  return !fs::exists(program_dir() / "ui" / "index.html", ec) &&
         fs::exists(packaged_resources() / "ui" / "index.html", ec);
}

fs::path choose_data_dir() {
  fs::path dir;
  const std::string forced = env("TESSARINE_DATA_DIR");
  if (!forced.empty()) {
    dir = forced;
  } else if (is_packaged()) {
    // XDG base directory rules; the folder name is the product's data folder everywhere.
    const std::string xdg = env("XDG_DATA_HOME");
    const std::string home = env("HOME");
    // XDG_DATA_HOME is used as it stands; .local/share is added only to the home directory, or to
    // the current directory when HOME is empty.
    fs::path base =
        !xdg.empty() ? fs::path(xdg) : (home.empty() ? fs::current_path() : fs::path(home)) / ".local" / "share";
    dir = base / "Varnel Deck";
  } else {
    dir = program_dir();
  }
  create_data_dir(dir);
  return dir;
}

void create_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path parent = dir.parent_path();
  // Only the parents are made here, with default modes. The folder itself comes from mkdir, so it
  // is private from the moment it exists, and EEXIST covers another process creating it in
  // between.
  if (!parent.empty() && parent != dir) fs::create_directories(parent);
  // The folder holds the pairing token and the show: nobody else on the computer reads it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

const std::vector<std::string> SECRET_FILES = {"remote_token.json", "apps.json",      "sennheiser.json",
                                               "monitor_lock.json", "senn_diag.json", "site.json"};

void tighten_data_dir(const fs::path& dir, const std::vector<std::string>& secret_files) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  // In a development run the data folder is the program folder, which keeps its modes; the named
  // files are still tightened.
  if (!fs::equivalent(dir, program_dir(), ec))
    fs::permissions(dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
  for (const auto& name : secret_files) {
    std::error_code file_ec;
    const fs::path p = dir / name;
    // symlink_status looks at the entry itself, so a symbolic link is skipped rather than having
    // the modes of its target changed.
    if (fs::is_regular_file(fs::symlink_status(p, file_ec)))
      fs::permissions(p, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, file_ec);
  }
}

const fs::path& data_dir() {
  return DATA_DIR;
}
void set_data_dir(const fs::path& dir) {
  DATA_DIR = dir;
}
fs::path data_path(const std::string& name) {
  return DATA_DIR / name;
}

const fs::path& resource_dir() {
  // An empty path means not chosen yet, so setting an empty one makes the next call choose again.
  if (RESOURCE_DIR.empty()) RESOURCE_DIR = is_packaged() ? packaged_resources() : program_dir();
  return RESOURCE_DIR;
}
void set_resource_dir(const fs::path& dir) {
  RESOURCE_DIR = dir;
}

}  // namespace core

std::filesystem::path _resource(const std::string& name) {
  return core::resource_dir() / name;
}

}  // namespace tess
