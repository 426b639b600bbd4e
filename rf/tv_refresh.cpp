/*
 * Downloads the station list of each entry in STATES over HTTPS, one after another, feeds the
 * replies to one TvQueryParser and writes the result as a gzipped CSV with a meta file beside it.
 * refresh does this on the caller's thread; start_tv_update runs it on a detached thread through
 * _run_tv_update, which records progress and outcome in TV_UPDATE for tv_update_json to report.
 * SOURCE_MUTEX guards the address and CA file, TV_UPDATE_MUTEX the job record and its timing, and
 * neither is held during a download.
 */
#include "rf/tv_refresh.h"

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"
#include "platform/thread_name.h"
#include "rf/gzip_text.h"
#include "rf/location.h"
#include "rf/text_fields.h"
#include "rf/tv_lookup.h"
#include "rf/tv_query.h"

namespace tess::rf {
namespace fs = std::filesystem;
namespace {

// A jurisdiction's reply is a few hundred kB; anything far larger is not the service.
constexpr size_t MAX_REPLY = 32u << 20;

// refresh copies both values under this lock before its first request, so a change made during a
// run takes effect with the next one.
Mutex SOURCE_MUTEX;
std::string TVQ_BASE GUARDED_BY(SOURCE_MUTEX) = DEFAULT_TVQ_BASE;
fs::path TVQ_CA_FILE GUARDED_BY(SOURCE_MUTEX);

// state is empty before the first run, then "starting", the code being fetched, and finally "done"
// or "error". finished keeps the meta of the last success even when a later run fails.
struct TvUpdate {
  bool running = false;
  int done = 0;
  int total = static_cast<int>(STATES.size());
  std::string state;
  std::optional<std::string> error;
  Json finished;  // null until a run succeeds
};
Mutex TV_UPDATE_MUTEX;
TvUpdate TV_UPDATE GUARDED_BY(TV_UPDATE_MUTEX);
double JOB_PACE_S GUARDED_BY(TV_UPDATE_MUTEX) = 0.6;
double JOB_TIMEOUT_S GUARDED_BY(TV_UPDATE_MUTEX) = 30.0;
double JOB_RETRY_S GUARDED_BY(TV_UPDATE_MUTEX) = 1.5;

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Write callback for libcurl. Returning fewer bytes than were handed over makes curl abort the
// transfer, which is how a reply beyond MAX_REPLY becomes an error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > MAX_REPLY) return 0;
  out->append(data, size * n);
  return size * n;
}

// One HTTPS GET with the peer's certificate and host name checked. Throws with curl's text.
std::string fetch(const std::string& url, const fs::path& ca_file, double timeout_s) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw std::runtime_error("curl_easy_init failed");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrs(nullptr, curl_slist_free_all);
  for (const char* line : {"User-Agent: curl/8.4.0", "Accept: */*"}) {
    curl_slist* next = curl_slist_append(hdrs.get(), line);
    if (!next) throw std::runtime_error("curl_slist_append failed");
    // curl_slist_append returns the head of the whole list, so the old pointer is let go before
    // the new one is taken; a plain reset would free nodes that next still contains.
    hdrs.release();
    hdrs.reset(next);
  }
  std::string body;
  char err[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  // Keeps curl from using signals for its timeouts, since transfers also run on the job's thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw std::runtime_error(err[0] ? err : curl_easy_strerror(rc));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // curl counts a transfer with an error status as a success, so a 503 has to become an exception
  // here for the retry loop to see it. Redirects are not followed and fail the same way.
  if (code < 200 || code >= 300) throw std::runtime_error("HTTP " + std::to_string(code));
  return body;
}

std::string local_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The JSON writer gives text that reads back as the same double and keeps a decimal point, so 25
// becomes "25.0"; std::to_string would cut the coordinates to six decimals.
std::string num(double v) {
  return Json(v).dump();
}

std::string stations_csv(const std::vector<TvStation>& st) {
  std::string out = csv_line({"callsign", "service", "rf_chan", "lat", "lon", "erp_kw"});
  for (const TvStation& s : st)
    out += csv_line({s.callsign, s.service, std::to_string(s.rf_chan), num(s.lat), num(s.lon), num(s.erp_kw)});
  return out;
}

// Used as the progress callback of refresh. It takes the lock itself, so the job must not hold
// TV_UPDATE_MUTEX while refresh runs.
void set_progress(int done, int total, const std::string& state) {
  MutexLock hold(TV_UPDATE_MUTEX);
  TV_UPDATE.done = done;
  TV_UPDATE.total = total;
  TV_UPDATE.state = state;
}

}  // namespace

void set_tv_query_source(std::string base, fs::path ca_file) {
  MutexLock hold(SOURCE_MUTEX);
  TVQ_BASE = std::move(base);
  TVQ_CA_FILE = std::move(ca_file);
}

Json refresh(const fs::path& dest, const Progress& progress, double pace_s, double timeout_s, double retry_pause_s) {
  std::string base;
  fs::path ca;
  {
    MutexLock hold(SOURCE_MUTEX);
    base = TVQ_BASE;
    ca = TVQ_CA_FILE;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  TvQueryParser parser;
  const int total = static_cast<int>(STATES.size());
  for (int i = 0; i < total; ++i) {
    const std::string code = STATES[i];
    // Called before the fetch with an index from zero, so the last report is 55 of 56.
    if (progress) progress(i, total, code);
    std::string url = base + TVQ_PATH + "?state=" + code + "&list=4";
    std::string last;
    bool ok = false;
    for (int attempt = 1; attempt <= 3 && !ok; ++attempt) {
      try {
        // fetch throws before anything reaches the parser, so a failed attempt leaves no partial
        // rows behind.
        parser.add(utf8_drop_invalid(fetch(url, ca, timeout_s)));
        ok = true;
      } catch (const std::exception& e) {
        last = e.what();
        // The pause grows with the attempt: a unit of 1.5 gives 1.5, 3 and 4.5 seconds, the last
        // one also before giving up.
        sleep_s(retry_pause_s * attempt);
      }
    }
    if (!ok) throw std::runtime_error("FCC fetch failed for " + code + ": " + last);
    sleep_s(pace_s);
  }
  const auto& st = parser.stations();
  // Replies can load well and still hold few usable rows. Nothing has been written up to here, so
  // throwing leaves the old table alone.
  if (st.size() < MIN_STATIONS)
    throw std::runtime_error("FCC returned only " + std::to_string(st.size()) + " stations - refusing to overwrite");
  fs::create_directories(dest);
  settings::write_file_atomic(dest / STATIONS_FILE, gzip(stations_csv(st)));
  Json meta = Json::object();
  meta["build_date"] = local_date();
  meta["source"] = "FCC TV Query (in-app update)";
  meta["rows"] = st.size();
  settings::save_path(dest / META_FILE, meta);
  return meta;
}

Json tv_update_json() {
  MutexLock hold(TV_UPDATE_MUTEX);
  Json j = Json::object();
  j["running"] = TV_UPDATE.running;
  j["done"] = TV_UPDATE.done;
  j["total"] = TV_UPDATE.total;
  j["state"] = TV_UPDATE.state;
  j["error"] = TV_UPDATE.error ? Json(*TV_UPDATE.error) : Json(nullptr);
  j["finished"] = TV_UPDATE.finished;
  return j;
}

bool start_tv_update() {
  {
    MutexLock hold(TV_UPDATE_MUTEX);
    if (TV_UPDATE.running) return false;
    // Set under the same lock as the test above, so two callers cannot both start a job, and a
    // client that polls at once already sees it running.
    TV_UPDATE.running = true;
    TV_UPDATE.done = 0;
    TV_UPDATE.total = static_cast<int>(STATES.size());
    TV_UPDATE.state = "starting";
    TV_UPDATE.error.reset();
  }
  try {
    std::thread([] {
      platform::name_thread("tv-update");
      _run_tv_update();
    }).detach();
  } catch (const std::exception& e) {
    // Reached when the system gives no thread. Without clearing running here, each later call
    // would be turned away as if a job were active.
    dbg("tv-update thread");
    MutexLock hold(TV_UPDATE_MUTEX);
    TV_UPDATE.running = false;
    TV_UPDATE.state = "error";
    TV_UPDATE.error = e.what();
    return false;
  }
  return true;
}

// Sets the running state again so that a direct call reports like one through start_tv_update.
// Both catch blocks are needed: an exception that leaves a detached thread ends the process.
void _run_tv_update() {
  double pace, timeout, retry;
  {
    MutexLock hold(TV_UPDATE_MUTEX);
    pace = JOB_PACE_S;
    timeout = JOB_TIMEOUT_S;
    retry = JOB_RETRY_S;
    TV_UPDATE.running = true;
    TV_UPDATE.state = "starting";
    TV_UPDATE.error.reset();
  }
  try {
    Json meta = refresh(core::data_dir() / "tvdata", set_progress, pace, timeout, retry);
    // The new files are in place now. Both resets come before "done" is published, so a client
    // that reacts to it does not get answers from the old table.
    reset_cache();
    clear_tv_memo();
    MutexLock hold(TV_UPDATE_MUTEX);
    TV_UPDATE.running = false;
    TV_UPDATE.state = "done";
    TV_UPDATE.finished = meta;
  } catch (const std::exception& e) {
    MutexLock hold(TV_UPDATE_MUTEX);
    TV_UPDATE.running = false;
    TV_UPDATE.state = "error";
    TV_UPDATE.error = e.what();
  } catch (...) {
    dbg("tv update");
    MutexLock hold(TV_UPDATE_MUTEX);
    TV_UPDATE.running = false;
    TV_UPDATE.state = "error";
    TV_UPDATE.error = "unknown failure";
  }
}

void set_tv_update_timing_for_tests(double pace_s, double timeout_s, double retry_pause_s) {
  MutexLock hold(TV_UPDATE_MUTEX);
  JOB_PACE_S = pace_s;
  JOB_TIMEOUT_S = timeout_s;
  JOB_RETRY_S = retry_pause_s;
}

// A job still running would write its outcome into the fresh record, so wait for it first.
void reset_tv_update_for_tests() {
  {
    MutexLock hold(TV_UPDATE_MUTEX);
    TV_UPDATE = TvUpdate{};
    JOB_PACE_S = 0.6;
    JOB_TIMEOUT_S = 30.0;
    JOB_RETRY_S = 1.5;
  }
  set_tv_query_source(DEFAULT_TVQ_BASE);
}

// Looks every 20 ms and frees the lock in between so the job can finish. Also returns true when no
// job was started; false means the time ran out.
bool wait_tv_update_for_tests(double max_s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_s);
  while (std::chrono::steady_clock::now() < until) {
    {
      MutexLock hold(TV_UPDATE_MUTEX);
      if (!TV_UPDATE.running) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tess::rf
