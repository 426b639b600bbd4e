#include "core/settings_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/store_lock.h"

namespace tess::settings {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> queued_bytes(const fs::path& path);
}  // namespace

std::optional<Json> load_path(const fs::path& path) {
  try {
    std::string bytes;
    if (auto queued = queued_bytes(path)) {
      bytes = std::move(*queued);
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        if (!fs::exists(path)) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
      }
      std::stringstream text;
      text << in.rdbuf();
      bytes = text.str();
    }
    Json value = Json::parse(bytes);
    if (!value.is_object()) throw std::runtime_error(path.filename().string() + " is not a JSON object");
    return value;
  } catch (...) {
    dbg(path.filename().string());
    return std::nullopt;
  }
}

std::optional<Json> load(const std::string& name) {
  return load_path(core::data_path(name));
}

namespace {

void write_all(const fs::path& path, const std::string& bytes, FileMode mode) {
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
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
}

// The disk flush runs on "settings-sync", never under STORE_LOCK: the status payload takes
// that lock, and a slow or shared disk holds an fsync for seconds. A file renamed into place
// is already what the next start reads after a kill; the flush only guards a power cut.
std::mutex SYNC_MUTEX;  // std::mutex for the condition variable; guards the SYNC_ globals
std::condition_variable SYNC_WAKE;
std::vector<fs::path> SYNC_QUEUE;
int SYNC_BUSY = 0;
bool SYNC_STARTED = false;
bool SYNC_IN_PLACE = false;  // set in a forked child only, before it can start a thread

void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool SYNC_RENAMES = false;  // writes queued with no thread to rename them (save_unwaited)
void rename_unowned() noexcept;

void sync_loop() {
  pthread_setname_np(pthread_self(), "settings-sync");
  std::unique_lock hold(SYNC_MUTEX);
  while (true) {
    SYNC_WAKE.wait(hold, [] { return !SYNC_QUEUE.empty() || SYNC_RENAMES; });
    if (SYNC_RENAMES) {
      SYNC_RENAMES = false;
      hold.unlock();
      rename_unowned();
      hold.lock();
      continue;
    }
    std::vector<fs::path> batch;
    batch.swap(SYNC_QUEUE);
    ++SYNC_BUSY;
    hold.unlock();
    std::vector<fs::path> dirs;
    for (const fs::path& p : batch) {
      sync_path(p, O_RDONLY);
      if (std::find(dirs.begin(), dirs.end(), p.parent_path()) == dirs.end()) dirs.push_back(p.parent_path());
    }
    // The renames themselves reach the disk with their folder.
    for (const fs::path& d : dirs) sync_path(d.empty() ? fs::path(".") : d, O_RDONLY | O_DIRECTORY);
    hold.lock();
    --SYNC_BUSY;
    SYNC_WAKE.notify_all();
  }
}

// A write renames its .tmp into place after STORE_LOCK is let go: a rename waits on the file
// system's journal, for seconds on a slow or shared disk, and every request path that takes
// STORE_LOCK would wait with it. The .tmp is written under the lock (so a full disk still
// throws to the caller); the thread that queued the write renames it as soon as it lets go of
// its outermost STORE_LOCK hold, so it answers only once the file is in place. Writes of one
// file are renamed in the order they were queued; different files do not wait for each other.
// Until then readers here see the queued bytes, so a read-modify-write in another thread
// builds on them.
struct Queued {
  unsigned long long seq;
  const void* owner;  // the queuing thread
  fs::path path;
  fs::path tmp;
  std::string bytes;
  bool renaming = false;
};
std::mutex QUEUE_MUTEX;  // std::mutex for the condition variable; guards the three below
std::condition_variable QUEUE_WAKE;
std::deque<Queued> QUEUED;  // in queue order
unsigned long long QUEUE_SEQ = 0;
thread_local char OWNER_TAG;
thread_local bool OWN_QUEUED = false;

std::optional<std::string> queued_bytes(const fs::path& path) {
  std::lock_guard hold(QUEUE_MUTEX);
  for (auto it = QUEUED.rbegin(); it != QUEUED.rend(); ++it)
    if (it->path == path) return it->bytes;
  return std::nullopt;
}

void sync_later(const fs::path& path);

// Renames the queued writes that `mine` picks (in queue order) until none is left; waits for
// an earlier write of the same file, or for one another thread is renaming.
template <class Pick>
void rename_queued(Pick mine) noexcept {
  std::unique_lock hold(QUEUE_MUTEX);
  while (true) {
    auto it = std::find_if(QUEUED.begin(), QUEUED.end(), mine);
    if (it == QUEUED.end()) return;
    const bool first_of_file = std::none_of(QUEUED.begin(), it, [&](const Queued& q) { return q.path == it->path; });
    if (it->renaming || !first_of_file) {
      QUEUE_WAKE.wait(hold);
      continue;
    }
    it->renaming = true;
    const unsigned long long seq = it->seq;
    const fs::path tmp = it->tmp, path = it->path;
    hold.unlock();
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
      dbg("rename " + path.filename().string() + ": " + ec.message());
    } else {
      try {
        sync_later(path);
      } catch (...) {
        dbg("settings-sync queue");
      }
    }
    hold.lock();
    QUEUED.erase(std::find_if(QUEUED.begin(), QUEUED.end(), [&](const Queued& q) { return q.seq == seq; }));
    QUEUE_WAKE.notify_all();
  }
}

void rename_unowned() noexcept {
  rename_queued([](const Queued& q) { return q.owner == nullptr; });
}

void rename_own_queued() {
  if (!OWN_QUEUED) return;
  OWN_QUEUED = false;
  rename_queued([](const Queued& q) { return q.owner == &OWNER_TAG; });
}

// A child forked without exec (the kill-loop tests write settings in one) has no
// "settings-sync" thread: it must not inherit SYNC_MUTEX held by that thread (the fork waits
// for the mutex) nor its wait on SYNC_WAKE (a broadcast would wait for the missing waiter).
// It flushes in place: a thread started after a multi-threaded fork is not safe (and
// ThreadSanitizer ends the child for it); the parent's queue stays the parent's to flush.
void fork_prepare() {
  QUEUE_MUTEX.lock();
  SYNC_MUTEX.lock();
}
void fork_parent() {
  SYNC_MUTEX.unlock();
  QUEUE_MUTEX.unlock();
}
void fork_child() {
  SYNC_BUSY = 0;
  SYNC_RENAMES = false;
  SYNC_IN_PLACE = true;
  SYNC_QUEUE.clear();
  new (&SYNC_WAKE) std::condition_variable();
  SYNC_MUTEX.unlock();
  // The parent's queued renames are the parent's to make.
  QUEUED.clear();
  new (&QUEUE_WAKE) std::condition_variable();
  QUEUE_MUTEX.unlock();
}

// At start-up, so that every child forked without exec is covered, however early it forks.
[[maybe_unused]] const bool FORK_HANDLERS = ::pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;

void start_sync_thread() {  // under SYNC_MUTEX
  if (SYNC_STARTED) return;
  try {
    std::thread(sync_loop).detach();
    SYNC_STARTED = true;
  } catch (...) {
    dbg("settings-sync start");
  }
}

void sync_later(const fs::path& path) {
  if (SYNC_IN_PLACE) {
    sync_path(path, O_RDONLY);
    const fs::path dir = path.parent_path();
    sync_path(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
    return;
  }
  {
    std::lock_guard hold(SYNC_MUTEX);
    start_sync_thread();
    if (std::find(SYNC_QUEUE.begin(), SYNC_QUEUE.end(), path) == SYNC_QUEUE.end()) SYNC_QUEUE.push_back(path);
  }
  SYNC_WAKE.notify_all();
}

void queue_write(const fs::path& path, const std::string& bytes, FileMode mode, const void* owner) {
  RecursiveLock hold(STORE_LOCK);
  fs::path tmp = path;
  tmp += ".tmp";
  std::unique_lock queue(QUEUE_MUTEX);
  const unsigned long long seq = ++QUEUE_SEQ;
  // A write of the same file still queued keeps its own .tmp until it is renamed.
  if (std::any_of(QUEUED.begin(), QUEUED.end(), [&](const Queued& q) { return q.path == path; }))
    tmp += "." + std::to_string(seq);
  queue.unlock();
  write_all(tmp, bytes, mode);
  STORE_LOCK.set_after_last_unlock(rename_own_queued);
  queue.lock();
  QUEUED.push_back(Queued{seq, owner, path, tmp, bytes});
  if (owner) OWN_QUEUED = true;
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& bytes, FileMode mode) {
  queue_write(path, bytes, mode, &OWNER_TAG);
}

void save_unwaited(const std::string& name, const Json& value) {
  queue_write(core::data_path(name), to_json_text(value), FileMode::normal, nullptr);
  if (SYNC_IN_PLACE) {
    rename_unowned();
    return;
  }
  {
    std::lock_guard hold(SYNC_MUTEX);
    start_sync_thread();
    SYNC_RENAMES = true;
  }
  SYNC_WAKE.notify_all();
}

std::optional<std::string> read_file(const fs::path& path) {
  if (auto queued = queued_bytes(path)) return queued;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_queued() {
  rename_queued([](const Queued&) { return true; });
}

bool wait_synced(double max_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_s);
  {
    std::unique_lock hold(QUEUE_MUTEX);
    if (!QUEUE_WAKE.wait_until(hold, until, [] { return QUEUED.empty(); })) return false;
  }
  std::unique_lock hold(SYNC_MUTEX);
  return SYNC_WAKE.wait_until(hold, until, [] { return SYNC_QUEUE.empty() && SYNC_BUSY == 0; });
}

void save_path(const fs::path& path, const Json& value, FileMode mode) {
  write_file_atomic(path, to_json_text(value), mode);
}

void save(const std::string& name, const Json& value, FileMode mode) {
  save_path(core::data_path(name), value, mode);
}

void write_direct(const std::string& name, const Json& value, FileMode mode) {
  RecursiveLock hold(STORE_LOCK);
  write_all(core::data_path(name), to_json_text(value), mode);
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
