#include "core/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/store_lock.h"

namespace tess::settings {

namespace fs = std::filesystem;

std::optional<Json> load_path(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (!fs::exists(path)) return std::nullopt;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    Json value = Json::parse(text.str());
    if (!value.is_object()) throw std::runtime_error(path.filename().string() + " is not a JSON object");
    return value;
  } catch (...) {
    dbg(path.filename().string());
    return std::nullopt;
  }
}

std::optional<Json> load(const std::string& name) { return load_path(core::data_path(name)); }

namespace {

void write_all(const fs::path& path, const std::string& bytes, bool sync, FileMode mode) {
  const mode_t bits = mode == FileMode::secret ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  // O_CREAT leaves the modes of a file that already exists (an older target, a stale .tmp):
  // a secret is tightened before any byte of it is written.
  if (mode == FileMode::secret && ::fchmod(fd, bits) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "chmod " + path.string());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  // The rename must never land before the bytes do, or a power cut leaves an empty file.
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "fsync " + path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& bytes, FileMode mode) {
  RecursiveLock hold(STORE_LOCK);
  fs::path tmp = path;
  tmp += ".tmp";
  write_all(tmp, bytes, true, mode);
  fs::rename(tmp, path);
}

void save_path(const fs::path& path, const Json& value, FileMode mode) {
  write_file_atomic(path, to_json_text(value), mode);
}

void save(const std::string& name, const Json& value, FileMode mode) { save_path(core::data_path(name), value, mode); }

void write_direct(const std::string& name, const Json& value, FileMode mode) {
  RecursiveLock hold(STORE_LOCK);
  write_all(core::data_path(name), to_json_text(value), false, mode);
}

bool get_bool(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

double get_number(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string get_string(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace tess::settings
