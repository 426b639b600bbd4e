/*
 * Turns a caught failure into at most one log line per site and quiet period. dbg takes the
 * exception being handled and passes it to dbg_failure, which drops expected failures, names the
 * type, and updates the site's counter under LOG_MUTEX. It copies the folder and count out of the
 * lock, then builds and writes the line without it. A site is the file's base name, the line and
 * the exception type, so two types caught at one place are counted apart.
 */
#include "core/debug_log.h"

#include <cxxabi.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>

#include "core/clock.h"
#include "core/log_text.h"
#include "core/thread_annotations.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

struct SiteState {
  long count = 0;
  // Far enough in the past that a site's first failure always passes the quiet test.
  double last_written = -1e300;
};
using Site = std::tuple<std::string, unsigned, std::string>;

Mutex LOG_MUTEX;
std::map<Site, SiteState> SITES GUARDED_BY(LOG_MUTEX);
fs::path LOG_DIR GUARDED_BY(LOG_MUTEX);
double (*CLOCK)() = core::wall_seconds;

bool expected_errno(int e) {
  return e == ENOENT || e == ETIMEDOUT || e == ECONNREFUSED || e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; if it fails, the
  // raw name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string base_name(const char* path) {
  std::string p(path);
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Type name and message of a failure of any type.
std::pair<std::string, std::string> describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return {demangle(typeid(e).name()), e.what()};
  } catch (...) {
    // Reaches types outside std::exception: throw 42 is reported as "int" with an empty message.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return {t ? demangle(t->name()) : "unknown", ""};
  }
}

void write_line(const fs::path& dir, const std::string& line) {
  const fs::path log = dir / "debug.log";
  std::error_code ec;
  // A missing log sets ec, which skips the rotation. Otherwise the log is moved aside before the
  // line that would bring it to the limit: 262100 bytes plus a 44-byte line rotates. The rename
  // replaces an earlier debug.log.1, so one old log is kept.
  auto size = fs::file_size(log, ec);
  if (!ec && static_cast<long>(size + line.size()) >= DEBUG_LOG_MAX) {
    fs::rename(log, dir / "debug.log.1", ec);
  }
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << line;
}

}  // namespace

namespace debug_log {

void start(const fs::path& data_dir) {
  MutexLock hold(LOG_MUTEX);
  LOG_DIR = data_dir;
}

void reset() {
  MutexLock hold(LOG_MUTEX);
  LOG_DIR.clear();
  SITES.clear();
  CLOCK = core::wall_seconds;
}

void set_clock_for_tests(double (*now)()) {
  CLOCK = now ? now : core::wall_seconds;
}

bool expected(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    // An errno number has its meaning only in these two categories; the same value in another
    // category is a different error and gets logged.
    return expected_errno(e.code().value()) &&
           (e.code().category() == std::generic_category() || e.code().category() == std::system_category());
  } catch (const boost::system::system_error& e) {
    const auto& c = e.code();
    // Comparing with a condition also matches time-outs that other categories map to it, whatever
    // their own number is.
    if (c == boost::system::errc::timed_out) return true;
    return c.category() == boost::system::system_category() && expected_errno(c.value());
  } catch (...) {
    return false;
  }
}

}  // namespace debug_log

void dbg_failure(std::exception_ptr failure, std::string_view note, const char* site_file, unsigned site_line) {
  try {
    // The pointer is null when dbg is called with no exception being handled.
    if (!failure || debug_log::expected(failure)) return;
    auto [type, message] = describe(failure);
    const std::string file = base_name(site_file);
    const double now = CLOCK();
    long count = 0;
    fs::path dir;
    {
      MutexLock hold(LOG_MUTEX);
      if (LOG_DIR.empty()) return;
      SiteState& st = SITES[Site{file, site_line, type}];
      // Counted before the quiet test, so silent failures show up in the next line. Failures at 0,
      // 100 and 700 s write x1, nothing, then x3. The count runs until reset and does not restart
      // after a line.
      ++st.count;
      if (now - st.last_written < QUIET_S) return;
      st.last_written = now;
      count = st.count;
      dir = LOG_DIR;
    }
    // The cut comes before escaping, so the logged message can be longer than 200: one control
    // byte grows to four characters.
    if (message.size() > 200) message.resize(200);
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    // Notes and messages can quote what a client or a device sent.
    message = log_safe(message);
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // C++ failures carry no call chain, so the chain field stays empty.
    const std::string chain;
    std::string note_part = note.empty() ? std::string() : " " + log_safe(note);
    char head[64];
    std::snprintf(head, sizeof head, ":%u ", site_line);
    std::string line = std::string(stamp) + " " + file + head + type + " x" + std::to_string(count) + " " + chain +
                       note_part + " | " + message + "\n";
    write_line(dir, line);
  } catch (...) {
    // The log never fails its caller.
  }
}

void dbg(std::string_view note, const char* file, unsigned line) {
  dbg_failure(std::current_exception(), note, file, line);
}

}  // namespace tess
