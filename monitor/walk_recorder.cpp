/*
 * Records the meter values of chosen channels into a file of JSON lines, and reads such files back
 * as column JSON or CSV. walk_start() writes the header and starts run(), which adds a sample line
 * per tick plus queued markers and writes them in batches. WALK_MUTEX guards the current session,
 * its thread and the last result; a session that ends by itself is cleared by the next call that
 * runs collect_ended(). Reading goes through parse_walk(), which tolerates damaged lines after a
 * valid header. A separate list of attached ids decides which recordings travel with the show.
 */
#include "monitor/walk_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/channel_record.h"
#include "backends/live_set.h"
#include "core/clock.h"
#include "core/csv_text.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "core/thread_annotations.h"
#include "monitor/alert_flags.h"
#include "monitor/thresholds.h"
#include "platform/thread_name.h"

namespace tess::monitor {
namespace fs = std::filesystem;
using core::csv_end;
using core::csv_number;
using core::csv_text;
using core::local_stamp_minutes;
using core::local_time_text;
namespace {

using Clock = std::chrono::steady_clock;

// Longest file a reader takes in: a full-length 16-channel walk is well under a tenth of it.
constexpr std::uintmax_t WALK_READ_LIMIT = 128u << 20;

// ip and chn locate the channel in the status map, while key is the joined form that callers use.
// The texts are copied at the start, so a rename during the walk does not reach the header.
struct Chan {
  std::string key, ip, chn, name, model, frequency;
};

// Shared by the worker and the callers through a shared_ptr. The members up to t0 are filled
// before the thread starts and not changed afterwards, so they are read without a lock.
struct Session {
  std::string id;
  fs::path path;
  std::vector<Chan> chans;
  backends::ChannelPick pick;  // the same channels, as the backend reads them
  double started = 0;
  double rf_threshold = 0;
  // Samples and markers are both timed from here on the steady clock, so setting the computer's
  // clock does not shift them.
  Clock::time_point t0;
  int fd = -1;  // the worker's alone once it runs

  // Held for short copies and not during a file write, so adding a marker does not wait for the
  // disk.
  Mutex m;
  std::string queued GUARDED_BY(m);  // marker lines the worker has not written yet
  // Times, in seconds since t0, of the markers accepted lately; used for the rate limit.
  std::deque<double> recent_markers GUARDED_BY(m);
  int markers GUARDED_BY(m) = 0;

  // Time of the latest tick, which walk_state() can read without stopping the worker.
  std::atomic<double> elapsed{0};
  std::atomic<bool> ended{false};
  // Written by the worker before `ended` is set, read only after.
  std::string end_reason, error;
};

// Taken before a session's own mutex where both are needed. run() does not take it, so
// collect_ended() can join the worker while holding it.
Mutex WALK_MUTEX;
// Stays set after the worker has ended, until collect_ended() or walk_stop() clears it.
std::shared_ptr<Session> CURRENT GUARDED_BY(WALK_MUTEX);
std::jthread WORKER GUARDED_BY(WALK_MUTEX);
// How the latest walk ended; null again once a new one starts.
Json LAST_END GUARDED_BY(WALK_MUTEX) = nullptr;

Mutex SOURCE_MUTEX;
// When empty, the live backend is read.
std::function<Json()> SOURCE GUARDED_BY(SOURCE_MUTEX);

// The whole map when no pick is given (choosing channels), else only the picked ones.
Json read_source(const backends::ChannelPick* pick = nullptr) {
  std::function<Json()> src;
  {
    // The function is copied under the lock and called outside it, so a slow source does not block
    // a replacement.
    MutexLock hold(SOURCE_MUTEX);
    src = SOURCE;
  }
  if (src) return pick ? backends::pick_channels(src(), *pick) : src();
  auto& gear = backends::current_client();
  return pick ? gear.get_channels(*pick) : gear.get_status();
}

// Rounds seconds to whole milliseconds, so 1.23456 becomes 1.235.
double round_ms(double t) {
  return std::round(t * 1000.0) / 1000.0;
}

// Missing and non-numeric values become null, so that each value keeps its place in the sample
// array.
Json number_or_null(const Json& ch, const char* key) {
  auto it = ch.find(key);
  return it != ch.end() && it->is_number() ? *it : Json(nullptr);
}

std::string text_of(const Json& ch, const char* key) {
  auto it = ch.find(key);
  return it != ch.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// write() may accept only part of the bytes, so the rest is sent again. An interrupted call is
// repeated; a result of zero counts as a failure, since looping on it might never finish.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Cuts at a character boundary and drops control characters: markers come from phones.
std::string clean_marker(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  // Only spaces are trimmed here. A text with nothing else comes back empty, which walk_marker()
  // refuses.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (out.size() > WALK_MARKER_MAX) {
    // Steps back over UTF-8 continuation bytes. If a two-byte letter straddles the limit, out[cut]
    // is its second byte, so the cut moves back by one and the whole letter goes.
    size_t cut = WALK_MARKER_MAX;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// One tick: [rf, dbm, quality, audio, online, antenna, dropout] per channel, in order.
std::string sample_line(const Session& s, double t, const Json& status) {
  // Straight to the chosen channels: a large rig has hundreds the walk does not need.
  std::vector<const Json*> found(s.chans.size(), nullptr);
  // A device or channel that is missing or malformed leaves its pointer null, which is recorded
  // below as offline. The pointers refer into status and are used only during this call.
  if (status.is_object())
    for (size_t i = 0; i < s.chans.size(); ++i) {
      auto dev = status.find(s.chans[i].ip);
      if (dev == status.end() || !dev->is_object()) continue;
      auto chans = dev->find("channels");
      if (chans == dev->end() || !chans->is_object()) continue;
      auto ch = chans->find(s.chans[i].chn);
      if (ch != chans->end() && ch->is_object()) found[i] = &*ch;
    }
  // Read once per line, so that all channels of a tick are judged by the same value. The header
  // keeps the threshold from the start of the walk.
  const double threshold = THRESHOLDS.rf.load();
  Json samples = Json::array();
  for (const Json* ch : found) {
    if (!ch) {
      // The row keeps all seven places: no readings, offline, no antenna, dropout.
      samples.push_back(Json::array({nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1}));
      continue;
    }
    const bool on = truthy(*ch, "online");
    const Json rf = number_or_null(*ch, "rf_level");
    std::string ant = text_of(*ch, "antenna");
    if (ant.size() > 4) ant.resize(4);
    // Offline always counts as a dropout, but an online channel without an RF number does not. The
    // comparison is strict: with a threshold of 25, a level of 24 drops out and 25 does not.
    const bool drop = !on || (rf.is_number() && rf.get<double>() < threshold);
    samples.push_back(Json::array({rf, number_or_null(*ch, "rf_dbm"), number_or_null(*ch, "q_level"),
                                   number_or_null(*ch, "audio_level"), on ? 1 : 0,
                                   ant.empty() ? Json(nullptr) : Json(ant), drop ? 1 : 0}));
  }
  // The order of the keys matters: fast_sample() expects t first, then s, with no spaces. The
  // newline ends the record.
  return Json{{"t", round_ms(t)}, {"s", std::move(samples)}}.dump() + "\n";
}

// Minutes and two-digit seconds, fractions dropped: 125.9 gives 2:05.
std::string describe_elapsed(double t) {
  const int s = static_cast<int>(t);
  return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
}

// The texts and the closed descriptor come before `ended`, because other threads read the texts as
// soon as they see it set.
void finish(Session& s, std::string reason, std::string error) {
  s.end_reason = std::move(reason);
  s.error = std::move(error);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.ended.store(true);
  if (!s.error.empty()) std::cout << "[WalkTest] " << log_safe(s.error) << std::endl;
}

// The worker holds its own shared_ptr, so the session outlives a caller that lets go of it. The
// first sample comes one tick after t0.
void run(std::stop_token stop, std::shared_ptr<Session> sp) {
  platform::name_thread("walktest");
  Session& s = *sp;
  std::string buf;
  auto next = s.t0;
  for (int tick = 1;; ++tick) {
    // Advances from the planned time and not from now, so small delays do not add up. After a long
    // stall the overdue ticks follow one another without a wait.
    next += std::chrono::milliseconds(WALK_TICK_MS);
    // Sleeps in pieces of at most 20 ms so that a stop request is noticed soon. A stop ends the
    // wait early, and one last sample is still taken.
    while (!stop.stop_requested() && Clock::now() < next)
      std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
    // The measured time goes into the file, not the planned one, so a late tick shows as late.
    const double t = std::chrono::duration<double>(Clock::now() - s.t0).count();
    Json status;
    // An exception leaving the thread function would end the whole program.
    try {
      status = read_source(&s.pick);
    } catch (...) {
      status = Json::object();  // a failing backend shows as every channel offline
    }
    buf += sample_line(s, t, status);
    s.elapsed.store(t);
    {
      // Markers land after this tick's sample even when they were set before it, so readers must
      // go by their t and not by the line order.
      MutexLock hold(s.m);
      buf += s.queued;
      s.queued.clear();
    }
    // The time limit wins when a stop request arrives in the same tick.
    const bool limit = t >= WALK_MAX_SECONDS;
    const bool stopping = stop.stop_requested() || limit;
    std::string reason = limit ? "time limit" : "stopped";
    if (stopping) buf += Json{{"t", round_ms(t)}, {"end", reason}}.dump() + "\n";
    // Lines gather in memory between flushes, so a crash can lose the ticks since the last one.
    // The end of a walk forces a write.
    if (stopping || tick % WALK_FLUSH_TICKS == 0) {
      if (!write_all(s.fd, buf)) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        std::string why = err == ENOSPC || err == EDQUOT ? "The disk is full" : "The recording could not be written";
        finish(
            s, "write failed",
            why + ": the walk test stopped after " + describe_elapsed(t) + ". What was recorded until then is kept.");
        return;
      }
      buf.clear();
    }
    if (stopping) {
      finish(s, reason, "");
      return;
    }
  }
}

// Reads the texts without a lock, so call it only after `ended` is seen or the worker has been
// joined.
Json end_record(const Session& s) {
  return Json{{"id", s.id}, {"reason", s.end_reason}, {"error", s.error}, {"length", round_ms(s.elapsed.load())}};
}

// Takes an ended session off the books; the worker is done, so the join is immediate.
void collect_ended() REQUIRES(WALK_MUTEX) {
  if (CURRENT && CURRENT->ended.load()) {
    // Not joinable when walk_stop() has already moved the thread out and is joining it itself.
    if (WORKER.joinable()) WORKER.join();
    LAST_END = end_record(*CURRENT);
    CURRENT.reset();
  }
}

// A walk started at 12:34:05 gets an id ending in -123405; if that file exists, -b is tried next,
// up to -z. Should all be taken, the returned id exists already and the exclusive open in
// walk_start() refuses it.
std::string new_id() {
  const double now = core::wall_seconds();
  const std::string stamp = local_stamp_minutes(now);  // YYYYMMDD-HHMM
  const auto secs = static_cast<long long>(now) % 60;
  std::string base = "walk-" + stamp + (secs < 10 ? "0" : "") + std::to_string(secs);
  std::string id = base;
  for (char c = 'b'; fs::exists(walk_dir() / (id + ".jsonl")) && c <= 'z'; ++c) id = base + "-" + c;
  return id;
}

WalkAnswer error(int code, std::string text) {
  return {code, Json{{"ok", 0}, {"error", std::move(text)}}};
}

// The header line and where the last complete line's time lies, without reading it all.
std::optional<Json> summary_of(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string first;
  if (!f || !std::getline(f, first)) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, for which is_object() is
  // false.
  Json head = Json::parse(first, nullptr, false);
  if (!head.is_object() || head.value("walk", 0) != 1) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  double length = 0;
  std::string end;
  if (!ec && size > first.size() + 1) {
    // At most the last 8192 bytes are read, and the header is left out, so listing long recordings
    // stays cheap.
    const std::uintmax_t tail = std::min<std::uintmax_t>(size - first.size() - 1, 8192);
    std::string buf(tail, '\0');
    f.clear();
    f.seekg(static_cast<std::streamoff>(size - tail));
    f.read(buf.data(), static_cast<std::streamsize>(tail));
    size_t stop = buf.size();
    // Walks backwards line by line, with stop as the end of the current line. For a tail of A,
    // newline, B, newline, the first round sees the empty text after the last newline, the second
    // one B. Half lines at either edge of the tail fail to parse and are passed over.
    while (stop > 0) {
      const size_t nl = buf.rfind('\n', stop - 1);
      const size_t from = nl == std::string::npos ? 0 : nl + 1;
      Json line = Json::parse(buf.substr(from, stop - from), nullptr, false);
      if (line.is_object() && line.contains("t") && line["t"].is_number()) {
        length = line["t"].get<double>();
        // Only the last timed line is looked at, so `end` stays null for a recording still running
        // or cut short.
        if (line.contains("end") && line["end"].is_string()) end = line["end"].get<std::string>();
        break;
      }
      if (nl == std::string::npos) break;
      stop = nl;
    }
  }
  Json keys = Json::array();
  if (head.contains("channels") && head["channels"].is_array())
    for (const auto& c : head["channels"]) keys.push_back(c.is_object() ? c.value("name", c.value("key", "")) : "");
  return Json{
      {"id", head.value("id", "")}, {"started", head.value("started", 0.0)},          {"channels", std::move(keys)},
      {"length", length},           {"end", end.empty() ? Json(nullptr) : Json(end)}, {"bytes", ec ? 0 : size}};
}

}  // namespace

fs::path walk_dir() {
  return core::data_path("walktests");
}

// Checked before an id becomes a file name: with only digits and dashes after the prefix, the path
// stays inside walk_dir(). Whether the digits form a real date is not checked.
bool valid_walk_id(const std::string& id) {
  // walk-YYYYMMDD-HHMMSS, optionally -b .. -z
  if (id.size() != 20 && id.size() != 22) return false;
  // The date fills positions 5 to 12 and the time 14 to 19, with the dash between them at 13.
  if (id.compare(0, 5, "walk-") != 0 || id[13] != '-') return false;
  for (size_t i = 5; i < 20; ++i)
    if (i != 13 && !std::isdigit(static_cast<unsigned char>(id[i]))) return false;
  return id.size() == 20 || (id[20] == '-' && id[21] >= 'b' && id[21] <= 'z');
}

// The channels are checked and the backend read before WALK_MUTEX is taken, so a slow backend does
// not hold up the other calls. Repeated and empty keys are dropped; the order of the rest becomes
// the channel order in every sample line.
WalkAnswer walk_start(const std::vector<std::string>& keys_in, const std::string& by) {
  std::vector<std::string> keys;
  for (const auto& k : keys_in)
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  if (keys.empty()) return error(400, "Choose at least one channel for the walk test.");
  if (keys.size() > static_cast<size_t>(WALK_MAX_CHANNELS))
    return error(400, "A walk test records at most " + std::to_string(WALK_MAX_CHANNELS) + " channels.");

  const Json status = read_source();
  auto s = std::make_shared<Session>();
  for (const auto& key : keys) {
    const Json* rec = nullptr;
    std::string model, rec_ip, rec_chn;
    if (status.is_object())
      for (const auto& [ip, dev] : status.items()) {
        if (!dev.is_object() || !dev.contains("channels") || !dev["channels"].is_object()) continue;
        // Each channel's key is built and compared, so this code need not know how address and
        // channel are joined.
        for (const auto& [chn, ch] : dev["channels"].items())
          if (backends::channel_key(ip, chn) == key && ch.is_object())
            rec = &ch, model = text_of(dev, "model"), rec_ip = ip, rec_chn = chn;
      }
    if (!rec) return error(400, "No such channel: " + key);
    s->chans.push_back(Chan{key, rec_ip, rec_chn, text_of(*rec, "name"), model, text_of(*rec, "frequency")});
    // Grouped by device, whereas chans keeps the order of the request.
    s->pick[rec_ip].push_back(rec_chn);
  }

  // Held until the return, so two starts cannot both find CURRENT empty.
  MutexLock hold(WALK_MUTEX);
  collect_ended();
  if (CURRENT) return error(409, "A walk test is already recording.");
  std::error_code ec;
  // The error is not examined here, because a missing folder makes the open below fail with a
  // message.
  fs::create_directories(walk_dir(), ec);
  s->id = new_id();
  s->path = walk_dir() / (s->id + ".jsonl");
  s->started = core::wall_seconds();
  s->rf_threshold = THRESHOLDS.rf.load();
  s->t0 = Clock::now();
  // O_EXCL refuses an existing file, so no earlier recording is overwritten; O_CLOEXEC keeps the
  // descriptor out of programs started later.
  s->fd = ::open(s->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (s->fd < 0) return error(500, std::string("The walk test could not be started: ") + std::strerror(errno));
  Json chans = Json::array();
  for (const auto& c : s->chans)
    chans.push_back(Json{{"key", c.key}, {"name", c.name}, {"model", c.model}, {"frequency", c.frequency}});
  const Json head{{"walk", 1},
                  {"id", s->id},
                  {"started", s->started},
                  {"rf_threshold", s->rf_threshold},
                  {"by", by},
                  {"tick_ms", WALK_TICK_MS},
                  {"channels", std::move(chans)}};
  // The header must be in the file before the worker adds samples, since readers reject a
  // recording without it. If it cannot be written, the file is removed again.
  if (!write_all(s->fd, head.dump() + "\n")) {
    ::close(s->fd);
    fs::remove(s->path, ec);
    return error(507, "The disk is full: the walk test could not be started.");
  }
  CURRENT = s;
  LAST_END = nullptr;
  // With CURRENT empty, WORKER holds no running thread, so the assignment does not wait. The
  // jthread passes its own stop token as the first argument of run().
  WORKER = std::jthread(run, s);
  return {200, Json{{"ok", 1}, {"id", s->id}}};
}

WalkAnswer walk_stop() {
  std::jthread worker;
  std::shared_ptr<Session> s;
  {
    MutexLock hold(WALK_MUTEX);
    collect_ended();
    if (!CURRENT) return error(409, "No walk test is recording.");
    s = CURRENT;
    // The thread is moved out and joined without the lock, so state and marker calls are still
    // answered while the last lines are written.
    worker = std::move(WORKER);
  }
  worker.request_stop();
  worker.join();
  MutexLock hold(WALK_MUTEX);
  // During the join another call may have collected the ended session, in which case LAST_END is
  // already set.
  if (CURRENT == s) {
    LAST_END = end_record(*s);
    CURRENT.reset();
  }
  return {200, Json{{"ok", 1}, {"id", s->id}, {"end", end_record(*s)}}};
}

// Queues a marker line for the worker, the only one to write to the file. The time is taken on
// arrival and not at the next tick.
WalkAnswer walk_marker(const std::string& text, const std::string& by) {
  const std::string clean = clean_marker(text);
  if (clean.empty()) return error(400, "The marker is empty.");
  std::shared_ptr<Session> s;
  {
    MutexLock hold(WALK_MUTEX);
    collect_ended();
    s = CURRENT;
  }
  if (!s) return error(409, "No walk test is recording.");
  const double t = std::chrono::duration<double>(Clock::now() - s->t0).count();
  // The rate limit is a sliding window of one second: at 5.0 an entry from 3.9 is dropped, while
  // one from 4.2 still counts. Refused markers are not entered and so do not prolong the wait.
  MutexLock hold(s->m);
  while (!s->recent_markers.empty() && s->recent_markers.front() < t - 1.0) s->recent_markers.pop_front();
  if (s->recent_markers.size() >= static_cast<size_t>(WALK_MARKERS_PER_SECOND))
    return error(429, "Too many markers: at most " + std::to_string(WALK_MARKERS_PER_SECOND) + " a second.");
  s->recent_markers.push_back(t);
  ++s->markers;
  s->queued += Json{{"t", round_ms(t)}, {"m", clean}, {"by", by.substr(0, 40)}}.dump() + "\n";
  // Returns the cleaned text, so the caller can show what is recorded.
  return {200, Json{{"ok", 1}, {"t", round_ms(t)}, {"text", clean}}};
}

// Also collects a finished session, so polling is enough to learn that a walk reached its limit or
// failed to write.
Json walk_state() {
  MutexLock hold(WALK_MUTEX);
  collect_ended();
  if (!CURRENT) return Json{{"recording", false}, {"last", LAST_END}};
  Json chans = Json::array();
  for (const auto& c : CURRENT->chans) chans.push_back(Json{{"key", c.key}, {"name", c.name}});
  int markers;
  {
    MutexLock m(CURRENT->m);
    markers = CURRENT->markers;
  }
  return Json{{"recording", true},           {"id", CURRENT->id},
              {"started", CURRENT->started}, {"elapsed", round_ms(CURRENT->elapsed.load())},
              {"limit", WALK_MAX_SECONDS},   {"channels", std::move(chans)},
              {"markers", markers},          {"rf_threshold", CURRENT->rf_threshold}};
}

namespace {

// A missing or malformed list counts as empty, and entries that are not valid ids are dropped. An
// id may still name a recording that no longer exists.
std::vector<std::string> attached_ids() {
  std::vector<std::string> out;
  if (auto stored = settings::load(WALK_ATTACHED_FILE); stored && stored->is_array())
    for (const auto& v : *stored)
      if (v.is_string() && valid_walk_id(v.get<std::string>())) out.push_back(v.get<std::string>());
  return out;
}

// Replaces the whole list. A failed write throws: walk_attach() and walk_delete() catch it, while
// the import and the new show let it through.
void save_attached(const std::vector<std::string>& ids) {
  settings::write_file_atomic(core::data_path(WALK_ATTACHED_FILE), Json(ids).dump());
}

}  // namespace

Json walk_list() {
  Json out = Json::array();
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code forms make a missing folder an empty list and not an exception.
  for (fs::directory_iterator it(walk_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".jsonl" && valid_walk_id(p.stem().string())) files.push_back(p);
  }
  // Ids begin with date and time, so descending order puts later stamps first.
  std::sort(files.begin(), files.end(), std::greater<>());
  const auto attached = attached_ids();
  for (const auto& p : files)
    if (auto s = summary_of(p)) {
      (*s)["attached"] = std::find(attached.begin(), attached.end(), p.stem().string()) != attached.end();
      out.push_back(std::move(*s));
    }
  return out;
}

namespace {

// The position of a value in a sample is fixed: sample_line() writes this order, and the readers
// rely on 5 for the antenna and 6 for the dropout flag. A change here must be made in all of them.
constexpr size_t FIELDS = 7;  // rf, dbm, q, af, on, ant, drop
const char* const FIELD_NAMES[FIELDS] = {"rf", "dbm", "q", "af", "on", "ant", "drop"};

// A recording in columns; meter values as float with NaN for "none" (a 30-minute walk
// of 16 channels is two million values: small Json nodes would cost far more).
struct WalkData {
  std::string id;
  double started = 0, rf_threshold = 0, length = 0;
  int tick_ms = WALK_TICK_MS;
  Json channels = Json::array(), markers = Json::array(), end = nullptr;
  // One entry per sample; every column in cols and ant has the same length, so index i means the
  // same moment throughout.
  std::vector<double> t;
  // The dropout flag of channel 2, for example, is in column 2 * 7 + 6 = 20.
  std::vector<std::vector<float>> cols;   // [channel * FIELDS + field], ant unused
  std::vector<std::vector<uint8_t>> ant;  // [channel]: index into ant_names, 0 = none
  std::vector<std::vector<std::string>> ant_names;
  // For each channel, pairs of start and end in seconds.
  std::vector<std::vector<std::pair<double, double>>> dropouts;
  // Set when the last line of the file is broken; broken lines before it count in skipped.
  bool cut = false;
  int skipped = 0;
};

constexpr float NONE = std::numeric_limits<float>::quiet_NaN();

// A cursor over one line. i never passes the end of s, which substr() in lit() requires.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // Moves on only after a match, so the caller may try something else at the same place.
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // from_chars does not depend on the locale. It also accepts inf and nan, which the finite check
  // refuses.
  bool number(double& v) {
    const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (r.ec != std::errc()) return false;
    i = static_cast<size_t>(r.ptr - s.data());
    return std::isfinite(v);
  }
  // A value of a sample: number, null or a short string without escapes.
  bool value(float& v, std::string_view* text) {
    // Null and text both leave NONE in the number column.
    v = NONE;
    if (lit("null")) return true;
    if (i < s.size() && s[i] == '"') {
      // A text with a backslash is refused and left to the general parser, which can decode it.
      const size_t close = s.find('"', i + 1);
      if (close == std::string_view::npos || s.substr(i + 1, close - i - 1).find('\\') != std::string_view::npos)
        return false;
      if (text) *text = s.substr(i + 1, std::min<size_t>(close - i - 1, 8));
      i = close + 1;
      return true;
    }
    // Meter values are small whole numbers: read those without from_chars.
    size_t j = i;
    const bool neg = j < s.size() && s[j] == '-';
    if (neg) ++j;
    long whole = 0;
    const size_t digits_from = j;
    while (j < s.size() && j - digits_from < 9 && s[j] >= '0' && s[j] <= '9') whole = whole * 10 + (s[j++] - '0');
    // The short path counts only if the digits run up to a separator: -72 followed by a comma is
    // taken here, while 12.5 stops at the point and is read again from i by number().
    if (j > digits_from && (j == s.size() || s[j] == ',' || s[j] == ']')) {
      v = static_cast<float>(neg ? -whole : whole);
      i = j;
      return true;
    }
    double d;
    if (!number(d)) return false;
    v = static_cast<float>(d);
    return true;
  }
};

// Indices start at 1 because 0 means no antenna, and the cap below keeps them within uint8_t.
uint8_t ant_index(WalkData& w, size_t c, std::string_view name) {
  if (name.empty()) return 0;
  auto& names = w.ant_names[c];
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<uint8_t>(i + 1);
  if (names.size() >= 254) return 0;  // a unit that invents a new indicator every sample
  names.emplace_back(name);
  return static_cast<uint8_t>(names.size());
}

// The view points into w.ant_names, so it must not be kept beyond w.
std::string_view ant_name(const WalkData& w, size_t c, size_t i) {
  const uint8_t k = w.ant[c][i];
  return k ? std::string_view(w.ant_names[c][k - 1]) : std::string_view();
}

// The recorder's own sample lines, read without a general JSON parser; false means "not
// that shape" and the caller tries the general one.
bool fast_sample(std::string_view line, WalkData& w, size_t n) {
  Scanner sc{line};
  double t;
  if (!sc.lit("{\"t\":") || !sc.number(t) || !sc.lit(",\"s\":[")) return false;
  // Kept between calls so that each line reuses the memory of the one before.
  thread_local std::vector<float> vals;
  thread_local std::vector<std::string_view> ants;
  vals.assign(n * FIELDS, NONE);
  ants.assign(n, {});
  for (size_t c = 0; c < n; ++c) {
    if ((c && !sc.lit(",")) || !sc.lit("[")) return false;
    for (size_t k = 0; k < FIELDS; ++k)
      if ((k && !sc.lit(",")) || !sc.value(vals[c * FIELDS + k], k == 5 ? &ants[c] : nullptr)) return false;
    if (!sc.lit("]")) return false;
  }
  // Channels beyond the header's (a damaged header) are ignored.
  while (sc.lit(",")) {
    int depth = 0;
    while (sc.i < line.size() && (line[sc.i] != ']' || depth > 0)) {
      if (line[sc.i] == '[')
        ++depth;
      else if (line[sc.i] == ']')
        --depth;
      ++sc.i;
    }
    if (!sc.lit("]")) return false;
  }
  if (!sc.lit("]}") || sc.i != line.size()) return false;
  // w is touched only after the whole line has matched, so a false return leaves it unchanged for
  // the general parser.
  w.t.push_back(t);
  for (size_t j = 0; j < n * FIELDS; ++j) w.cols[j].push_back(vals[j]);
  for (size_t c = 0; c < n; ++c) w.ant[c].push_back(ant_index(w, c, ants[c]));
  return true;
}

// Adds exactly one entry to each column, as fast_sample() does, with NONE for missing or mistyped
// values. The caller must have checked that t is a number and that s has at least n entries.
void general_sample(const Json& j, WalkData& w, size_t n) {
  w.t.push_back(j["t"].get<double>());
  for (size_t c = 0; c < n; ++c) {
    const Json& sm = j["s"][c];
    for (size_t k = 0; k < FIELDS; ++k) {
      const Json v = sm.is_array() && sm.size() > k ? sm[k] : Json(nullptr);
      w.cols[c * FIELDS + k].push_back(v.is_number() ? v.get<float>() : NONE);
      if (k == 5)
        w.ant[c].push_back(ant_index(w, c, v.is_string() ? v.get<std::string>().substr(0, 8) : std::string()));
    }
  }
}

// Throws when the header is missing or wrong; after that, bad lines are counted and the rest is
// kept.
WalkData parse_walk(const std::string& text, const std::string& id) {
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    // A last line without a newline is still handed out, so a half-written one can be recognised
    // as a cut.
    if (nl == std::string::npos) nl = text.size();
    line = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line)) throw std::runtime_error("empty recording");
  const Json head = Json::parse(line, nullptr, false);
  if (!head.is_object() || head.value("walk", 0) != 1 || !head.contains("channels") || !head["channels"].is_array())
    throw std::runtime_error("not a walk test recording");
  WalkData w;
  w.id = id;
  auto num = [&](const char* k, double fallback) {
    auto it = head.find(k);
    return it != head.end() && it->is_number() ? it->get<double>() : fallback;
  };
  w.started = num("started", 0);
  w.rf_threshold = num("rf_threshold", 0);
  w.tick_ms = static_cast<int>(num("tick_ms", WALK_TICK_MS));
  const size_t n = std::min<size_t>(head["channels"].size(), WALK_MAX_CHANNELS);
  for (size_t i = 0; i < n; ++i) {
    const Json& c = head["channels"][i];
    // Each channel gets all four keys as texts, so walk_csv() can read them without checks.
    Json clean = Json::object();
    for (const char* k : {"key", "name", "model", "frequency"})
      clean[k] = c.is_object() && c.contains(k) && c[k].is_string() ? c[k] : Json("");
    w.channels.push_back(std::move(clean));
  }
  w.cols.assign(n * FIELDS, {});
  w.ant.assign(n, {});
  w.ant_names.assign(n, {});
  while (next_line(line)) {
    if (line.empty()) continue;
    // Marker and end lines fail here quickly, as no s follows their t.
    if (fast_sample(line, w, n)) continue;
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_number() || !std::isfinite(j["t"].get<double>())) {
      // Only a crash's last line is expected to be broken; others are counted and skipped.
      if (pos >= text.size())
        w.cut = true;
      else
        ++w.skipped;
      continue;
    }
    const double t = j["t"].get<double>();
    if (j.contains("end")) {
      w.end = Json{{"t", t}, {"reason", j["end"].is_string() ? j["end"] : Json("stopped")}};
    } else if (j.contains("m") && j["m"].is_string()) {
      w.markers.push_back(
          Json{{"t", t}, {"text", j["m"]}, {"by", j.contains("by") && j["by"].is_string() ? j["by"] : Json("")}});
    } else if (j.contains("s") && j["s"].is_array() && j["s"].size() >= n) {
      general_sample(j, w, n);
    } else {
      // Includes samples with fewer channels than the header names.
      ++w.skipped;
    }
  }
  w.dropouts.assign(n, {});
  for (size_t c = 0; c < n; ++c) {
    const auto& drop = w.cols[c * FIELDS + 6];
    // Negative means no dropout is open. With flags 0, 1, 1, 0 at 0.1, 0.2, 0.3 and 0.4 the result
    // is one pair from 0.2 to 0.4: it ends at the first good sample. One still open at the end
    // closes at the last sample.
    double from = -1;
    for (size_t i = 0; i < drop.size(); ++i) {
      const bool d = !std::isnan(drop[i]) && drop[i] != 0;
      if (d && from < 0) from = w.t[i];
      if (!d && from >= 0) w.dropouts[c].emplace_back(from, w.t[i]), from = -1;
    }
    if (from >= 0) w.dropouts[c].emplace_back(from, w.t.back());
  }
  w.length = w.t.empty() ? 0 : w.t.back();
  // Without an end line the last sample alone sets the length.
  if (w.end.is_object()) w.length = std::max(w.length, w.end["t"].get<double>());
  return w;
}

// JSON has no NaN, so NONE is written as null too.
void put_number(std::string& out, double v) {
  if (!std::isfinite(v)) {  // a value beyond float range in a damaged file
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Written by hand, because a Json node for each value would cost far more memory. Names and
// markers still go through dump(), which escapes them. Entry i of each series belongs to entry i
// of t.
std::string data_text(const WalkData& w) {
  std::string out;
  // Only an estimate to save reallocations; the text may grow beyond it.
  out.reserve(w.t.size() * (w.channels.size() * 24 + 8) + 4096);
  out += "{\"id\":" + Json(w.id).dump() + ",\"started\":";
  put_number(out, w.started);
  out += ",\"rf_threshold\":";
  put_number(out, w.rf_threshold);
  out += ",\"tick_ms\":" + std::to_string(w.tick_ms) + ",\"channels\":" + w.channels.dump() + ",\"t\":[";
  for (size_t i = 0; i < w.t.size(); ++i) {
    if (i) out += ',';
    put_number(out, w.t[i]);
  }
  out += "],\"series\":[";
  for (size_t c = 0; c < w.channels.size(); ++c) {
    out += c ? ",{" : "{";
    for (size_t k = 0; k < FIELDS; ++k) {
      if (k) out += ',';
      out += '"';
      out += FIELD_NAMES[k];
      out += "\":[";
      for (size_t i = 0; i < w.t.size(); ++i) {
        if (i) out += ',';
        if (k == 5) {
          const auto a = ant_name(w, c, i);
          out += a.empty() ? std::string("null") : Json(std::string(a)).dump();
        } else
          put_number(out, w.cols[c * FIELDS + k][i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += "],\"dropouts\":[";
  for (size_t c = 0; c < w.dropouts.size(); ++c) {
    out += c ? ",[" : "[";
    for (size_t i = 0; i < w.dropouts[c].size(); ++i) {
      out += i ? ",[" : "[";
      put_number(out, w.dropouts[c][i].first);
      out += ',';
      put_number(out, w.dropouts[c][i].second);
      out += ']';
    }
    out += ']';
  }
  out += "],\"markers\":" + w.markers.dump() + ",\"end\":" + w.end.dump() + ",\"cut\":" + (w.cut ? "true" : "false") +
         ",\"skipped\":" + std::to_string(w.skipped) + ",\"length\":";
  put_number(out, w.length);
  out += '}';
  return out;
}

// Does not check the id, so callers must have done so. The size is tested before memory is set
// aside.
std::optional<std::string> file_text(const std::string& id) {
  const fs::path p = walk_dir() / (id + ".jsonl");
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size > WALK_READ_LIMIT) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text(size, '\0');
  f.read(text.data(), static_cast<std::streamsize>(size));
  // Fewer bytes than announced may arrive, and the unread rest must not stay as zeros.
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

// A bad id, an unreadable file and a file that is no recording all give nullopt. A walk still
// running can be read as far as it has been written.
std::optional<WalkData> load(const std::string& id) {
  if (!valid_walk_id(id)) return std::nullopt;
  const auto text = file_text(id);
  if (!text) return std::nullopt;
  try {
    return parse_walk(*text, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Unlike walk_read(), this lets the exception for a bad header through.
Json parse_walk_text(const std::string& text, const std::string& id) {
  return Json::parse(data_text(parse_walk(text, id)));
}

// Gives finished JSON text, so a caller that only passes it on avoids building the nodes
// walk_read() needs.
std::optional<std::string> walk_read_text(const std::string& id) {
  if (auto w = load(id)) return data_text(*w);
  return std::nullopt;
}

std::optional<Json> walk_read(const std::string& id) {
  if (auto text = walk_read_text(id)) return Json::parse(*text);
  return std::nullopt;
}

// One row per channel and sample, with markers on rows of their own. Values that were not recorded
// stay as empty cells.
std::optional<std::string> walk_csv(const std::string& id) {
  const auto w = load(id);
  if (!w) return std::nullopt;
  std::string out;
  for (const char* h : {"Time", "Elapsed (s)", "Channel", "Name", "RF (0-100)", "RF (dBm)", "Quality", "Audio",
                        "Online", "Dropout", "Antenna", "Marker"}) {
    if (!out.empty()) out += ',';
    csv_text(out, h);
  }
  csv_end(out);
  auto lead = [&](double t) {
    // The clock time is the recorded start plus the elapsed seconds.
    csv_text(out, local_time_text(w->started + t));
    out += ',';
    csv_number(out, t);
  };
  // Moves forward only, so each marker appears once, ahead of the first sample that is not earlier
  // than it.
  size_t mk = 0;
  auto marker_rows = [&](double upto) {
    for (; mk < w->markers.size() && w->markers[mk]["t"].get<double>() <= upto; ++mk) {
      lead(w->markers[mk]["t"].get<double>());
      // The two leading cells and ten commas bring the text to the twelfth column, Marker.
      out += ",,,,,,,,,,";
      csv_text(out, w->markers[mk]["text"].get<std::string>());
      csv_end(out);
    }
  };
  for (size_t i = 0; i < w->t.size(); ++i) {
    const double t = w->t[i];
    marker_rows(t);
    for (size_t c = 0; c < w->channels.size(); ++c) {
      lead(t);
      out += ',';
      csv_text(out, w->channels[c]["key"].get<std::string>());
      out += ',';
      csv_text(out, w->channels[c]["name"].get<std::string>());
      // Follows the heading order; 5 is left out because the antenna is text and has its own
      // column after these.
      for (size_t k : {0, 1, 2, 3, 4, 6}) {
        out += ',';
        const float v = w->cols[c * FIELDS + k][i];
        if (!std::isnan(v)) csv_number(out, v);
      }
      out += ',';
      csv_text(out, ant_name(*w, c, i));
      out += ',';
      csv_end(out);
    }
  }
  // Writes the markers that lie after the last sample.
  marker_rows(std::numeric_limits<double>::infinity());
  return out;
}

WalkAnswer walk_attach(const std::string& id, bool on) {
  if (!valid_walk_id(id) || !fs::exists(walk_dir() / (id + ".jsonl"))) return error(404, "No such recording.");
  {
    MutexLock hold(WALK_MUTEX);
    collect_ended();
    // A running recording is still growing, so the show would take in an unfinished one.
    if (on && CURRENT && CURRENT->id == id) return error(409, "Stop the walk test before attaching it to the show.");
  }
  auto ids = attached_ids();
  const auto it = std::find(ids.begin(), ids.end(), id);
  // Already in the wanted state: nothing is saved and the show does not count as changed.
  if (on == (it != ids.end())) return {200, Json{{"ok", 1}, {"attached", on}}};
  if (on)
    ids.push_back(id);
  else
    ids.erase(it);
  try {
    save_attached(ids);
  } catch (const std::exception& e) {
    return error(500, std::string("Could not save: ") + e.what());
  }
  // Reached only after a successful save, so a failed one does not mark the show as changed.
  _show_changed();
  return {200, Json{{"ok", 1}, {"attached", on}}};
}

// Passes on the file's text unparsed, so an import can store the same bytes. Attached ids whose
// file cannot be read are left out.
Json walk_show_export() {
  Json out = Json::array();
  for (const auto& id : attached_ids())
    if (auto text = file_text(id)) out.push_back(Json{{"id", id}, {"text", std::move(*text)}});
  return out;
}

// Replaces the attached list, so a member that is not an array empties it. Unusable items are
// skipped one by one, and the result is the number now attached.
size_t walk_show_import(const Json& member) {
  std::vector<std::string> ids;
  if (member.is_array()) {
    std::error_code ec;
    fs::create_directories(walk_dir(), ec);
    for (const auto& item : member) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("text") ||
          !item["text"].is_string())
        continue;
      const std::string id = item["id"].get<std::string>();
      const std::string& text = item["text"].get_ref<const std::string&>();
      // Of several items with the same id the first accepted one counts.
      if (!valid_walk_id(id) || text.size() > WALK_READ_LIMIT || std::find(ids.begin(), ids.end(), id) != ids.end())
        continue;
      try {
        parse_walk(text, id);  // only recordings go into the folder
      } catch (const std::exception&) {
        continue;
      }
      // A recording of this computer with the same id is the same walk: kept as it is.
      const fs::path p = walk_dir() / (id + ".jsonl");
      if (!fs::exists(p, ec)) settings::write_file_atomic(p, text);
      ids.push_back(id);
    }
  }
  save_attached(ids);
  return ids.size();
}

// Only the list is emptied; the recordings stay in the folder.
void walk_show_new() {
  save_attached({});
}

WalkAnswer walk_delete(const std::string& id) {
  if (!valid_walk_id(id)) return error(404, "No such recording.");
  {
    MutexLock hold(WALK_MUTEX);
    collect_ended();
    if (CURRENT && CURRENT->id == id) return error(409, "Stop the walk test before deleting it.");
  }
  std::error_code ec;
  // remove() returns false both for a missing file and for an error, so both give the same answer.
  if (!fs::remove(walk_dir() / (id + ".jsonl"), ec)) return error(404, "No such recording.");
  auto ids = attached_ids();
  if (auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) {
    ids.erase(it);
    // The recording is already gone, so a failed save does not fail the deletion;
    // walk_show_export() skips an id left behind.
    try {
      save_attached(ids);
    } catch (...) {
      dbg("walk attached");
    }
    _show_changed();
  }
  return {200, Json{{"ok", 1}}};
}

// An empty function switches back to the live backend.
void set_walk_source_for_tests(std::function<Json()> source) {
  MutexLock hold(SOURCE_MUTEX);
  SOURCE = std::move(source);
}

void reset_walk_for_tests() {
  bool recording;
  {
    MutexLock hold(WALK_MUTEX);
    collect_ended();
    recording = CURRENT != nullptr;
  }
  // walk_stop() takes WALK_MUTEX itself, so the block above has released it. It also fills
  // LAST_END, which is therefore cleared afterwards.
  if (recording) walk_stop();
  MutexLock hold(WALK_MUTEX);
  LAST_END = nullptr;
}

}  // namespace tess::monitor
