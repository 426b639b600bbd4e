/*
 * Runs a worker thread that, once per tick, reads the setting and the remote record, works out the
 * desk, collects the console channels in alarm and passes them to StripEngine. The engine decides
 * which strips to read, colour or put back, and reaches the desk through a StripLink made by
 * DeskSocket. Engine, desk and socket are locals of the worker and need no lock; STRIPS_MUTEX
 * guards the setting and the last published state, RUN_MUTEX the start and stop of the thread.
 */
#include "console/strip_feedback.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "backends/live_set.h"
#include "console/follower.h"
#include "console/osc.h"
#include "console/remote.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"
#include "monitor/alert_flags.h"
#include "platform/udp_socket.h"
#include "show/annotations.h"

namespace tess::console {
namespace {

constexpr const char* STRIPS_FILE = "console_strips.json";
// Colour indexes: X32 red and inverted red flash in turn; a WING has no inverted colours, so
// its strip alternates between red and the colour it had.
constexpr int X32_RED = 1, X32_RED_INVERTED = 9, WING_RED = 9;
// The colour changes once per tick, so a full flash cycle takes about one second.
constexpr auto TICK = std::chrono::milliseconds(500);
// Counts per query. A step makes at most 15 of them, so a silent desk can stretch one tick to
// about 15 * 250 ms = 3.75 s.
constexpr int QUERY_WAIT_MS = 250;
// Read by a query in flight, so a stop does not wait for a silent desk.
std::atomic<bool> STOPPING{false};

// One UDP socket connected to the desk: only its answers reach us.
class DeskSocket {
 public:
  // When the socket cannot be opened or connected, sock_ stays null and the object still works:
  // queries give nullopt and sends do nothing, so the engine saves no colour and leaves the strips
  // alone.
  explicit DeskSocket(const StripDesk& d) {
    try {
      sock_ = std::make_unique<platform::UdpSocket>("", 0);
    } catch (const std::system_error&) {
      return;
    }
    if (!sock_->connect(d.ip, d.port)) sock_.reset();
  }
  DeskSocket(const DeskSocket&) = delete;
  DeskSocket& operator=(const DeskSocket&) = delete;

  // The two lambdas hold this, so the link must not outlive the socket object.
  StripLink link() {
    return StripLink{[this](const std::string& addr) -> std::optional<int> {
                       // Checked before each query: once a stop is asked for, the remaining
                       // queries of a step return at once, while one already waiting ends by its
                       // own deadline.
                       if (!sock_ || STOPPING) return std::nullopt;
                       if (!sock_->send(_osc_enc(addr))) return std::nullopt;
                       // The deadline is fixed once, so unrelated packets cannot prolong the wait.
                       const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUERY_WAIT_MS);
                       std::string buf, from;
                       while (true) {
                         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             end - std::chrono::steady_clock::now());
                         if (left.count() <= 0) return std::nullopt;
                         const auto got = sock_->recv_from(buf, from, 2048, static_cast<double>(left.count()) / 1000);
                         if (got != platform::UdpSocket::Recv::data) continue;
                         auto msgs = osc_decode_packet(buf);
                         if (!msgs) continue;
                         // The address must match, because a late answer to an earlier query for
                         // another strip may arrive here first.
                         for (const auto& m : *msgs)
                           if (m.address == addr && !m.args.empty() && std::holds_alternative<int32_t>(m.args[0]))
                             return std::get<int32_t>(m.args[0]);
                       }
                     },
                     [this](const std::string& addr, int value) {
                       if (sock_) (void)sock_->send(_osc_enc(addr, {static_cast<int32_t>(value)}), false);
                     }};
  }

 private:
  std::unique_ptr<platform::UdpSocket> sock_;
};

// The console channels whose card is in alarm: offline, or any alert flag.
std::set<int> alarmed_console_channels() {
  std::set<int> out;
  const Json map = show::load_consolech();
  if (!map.is_object() || map.empty()) return out;
  backends::ChannelPick pick;
  // Split at the last colon, so an address that itself contains colons stays whole.
  for (const auto& [key, n] : map.items())
    if (const auto colon = key.rfind(':'); colon != std::string::npos)
      pick[key.substr(0, colon)].push_back(key.substr(colon + 1));
  const Json status = backends::current_client().get_channels(pick);
  if (!status.is_object()) return out;
  for (const auto& [ip, dev] : status.items()) {
    if (!dev.is_object() || !dev.contains("channels") || !dev["channels"].is_object()) continue;
    // A device without an "online" field counts as online, but a channel without one counts as
    // offline below.
    const bool dev_online = dev.value("online", true) == true;
    for (const auto& [chn, ch] : dev["channels"].items()) {
      auto it = map.find(ip + ":" + chn);
      if (it == map.end() || !it->is_number_integer()) continue;
      const bool online = dev_online && ch.is_object() && ch.value("online", false) == true;
      // Several cards may name the same console channel; the set keeps it once, and one card in
      // alarm is enough.
      if (!online || !monitor::flags_for(ch).empty()) out.insert(it->get<int>());
    }
  }
  return out;
}

Mutex STRIPS_MUTEX;
bool STRIPS_ON GUARDED_BY(STRIPS_MUTEX) = false;
bool STRIPS_LOADED GUARDED_BY(STRIPS_MUTEX) = false;
// What the last completed tick saw. A tick that throws before the end leaves the previous state in
// place.
Json STRIPS_SEEN GUARDED_BY(STRIPS_MUTEX) = Json{{"desk", nullptr}, {"why", ""}, {"flashing", Json::array()}};

// Guards RUN_STOP and RUNNER. It is a plain std::mutex because std::condition_variable waits on
// nothing else.
std::mutex RUN_MUTEX;
std::condition_variable RUN_CV;
bool RUN_STOP = false;
std::thread RUNNER;

void run() {
  // Linux takes thread names of at most 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "console-strips");
  StripEngine engine;
  std::optional<StripDesk> desk;
  std::unique_ptr<DeskSocket> sock;
  // The order matters: the colours go back through the old desk's socket, so it is closed after
  // the restore.
  auto put_back = [&] {
    if (sock) engine.restore_all(sock->link());
    sock.reset();
    desk.reset();
  };
  while (true) {
    {
      // Held for the wait alone, not for the tick's work, so a stop can set its flag while a step
      // is running. The predicate also catches a stop set before the wait began.
      std::unique_lock<std::mutex> hold(RUN_MUTEX);
      if (RUN_CV.wait_for(hold, TICK, [] { return RUN_STOP; })) break;
    }
    try {
      std::string why;
      const auto want = strips_on() ? strip_desk(remote(), &why) : std::nullopt;
      if (!strips_on()) why = "off";
      // Switching off, losing the desk and changing it all show up here as a different desk, so
      // one branch puts the old strips back in each case.
      if (want != desk) {
        put_back();
        desk = want;
        if (desk) sock = std::make_unique<DeskSocket>(*desk);
      }
      if (sock && desk) engine.step(alarmed_console_channels(), desk, sock->link());
      Json flashing = Json::array();
      for (int ch : engine.flashing()) flashing.push_back(ch);
      MutexLock hold(STRIPS_MUTEX);
      STRIPS_SEEN = Json{{"desk", desk ? Json(desk->ip + ":" + std::to_string(desk->port)) : Json(nullptr)},
                         {"why", desk ? "" : why},
                         {"flashing", std::move(flashing)}};
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the program. The engine keeps its saved
      // colours, so the next tick carries on with them.
      dbg(std::string("console strips: ") + e.what());
    }
  }
  put_back();
}

}  // namespace

std::optional<StripDesk> strip_desk(const Json& rec, std::string* why) {
  auto no = [&](const char* text) -> std::optional<StripDesk> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (!rec.is_object() || rec.value("osc", false) != true) return no("not following a console");
  const std::string family = effective_family(rec);
  if (family != "x32" && family != "wing") return no("only X32, M32 and WING desks have strips it can colour");
  if (rec.value("osc_mode", std::string("poll")) != "poll") return no("only a desk followed in poll mode");
  // A port in the address wins; without one, WING uses 2223 and X32 uses 10023.
  const auto [host, port] = split_host_port(rec.value("osc_addr", std::string()), family == "wing" ? 2223 : 10023);
  in_addr a{};
  // inet_pton takes dotted addresses and looks up no names, so the worker cannot hang on name
  // resolution here.
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1) return no("the desk's address is not an IPv4 address");
  return StripDesk{family, host, port};
}

// The X32 form pads to two digits and the WING form does not. step() reads an empty result as a
// channel the desk lacks.
std::string strip_color_address(const std::string& family, int ch) {
  if (family == "x32" && ch >= 1 && ch <= 32) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/ch/%02d/config/color", ch);
    return buf;
  }
  if (family == "wing" && ch >= 1 && ch <= 40) return "/ch/" + std::to_string(ch) + "/col";
  return "";
}

// Spends one budget of MAX_PER_STEP in a fixed order: first colours to put back, then reads of
// newly alarmed strips, then the flash writes.
void StripEngine::step(const std::set<int>& alarmed, const std::optional<StripDesk>& desk, const StripLink& link) {
  if (!desk) return restore_all(link);
  // Saved colours belong to the desk they were read from, so a caller must use restore_all()
  // before passing another desk, as run() does.
  desk_ = desk;
  int budget = MAX_PER_STEP;
  // Starts false, so the first step with a desk shows plain red.
  phase_ = !phase_;
  for (auto it = saved_.begin(); it != saved_.end() && budget > 0;) {
    if (alarmed.contains(it->first)) {
      ++it;
      continue;
    }
    link.send(strip_color_address(desk->family, it->first), it->second);
    --budget;
    it = saved_.erase(it);
  }
  for (int ch : alarmed) {
    // Stops at one left, so that a step full of new alarms still has a write for flashing.
    if (budget < 2) break;
    const std::string addr = strip_color_address(desk->family, ch);
    // A strip already saved is not read again: the answer would be our own red, and the real
    // colour would be lost.
    if (addr.empty() || saved_.contains(ch)) continue;
    --budget;
    // A colour we could not read is one we could not put back: leave that strip alone.
    if (auto was = link.query(addr)) saved_[ch] = *was;
  }
  const bool x32 = desk->family == "x32";
  for (const auto& [ch, was] : saved_) {
    if (budget-- <= 0) break;
    link.send(strip_color_address(desk->family, ch),
              phase_ ? (x32 ? X32_RED : WING_RED) : (x32 ? X32_RED_INVERTED : was));
  }
}

// Uses the remembered desk, since step() comes here when it has been given none. The budget does
// not apply, and a second call finds nothing to send.
void StripEngine::restore_all(const StripLink& link) {
  if (desk_)
    for (const auto& [ch, was] : saved_) link.send(strip_color_address(desk_->family, ch), was);
  saved_.clear();
  desk_.reset();
}

std::set<int> StripEngine::flashing() const {
  std::set<int> out;
  for (const auto& [ch, was] : saved_) out.insert(ch);
  return out;
}

// Reads the file on the first call and answers from memory afterwards; a missing or unreadable
// file means off.
bool strips_on() {
  MutexLock hold(STRIPS_MUTEX);
  if (!STRIPS_LOADED) {
    const auto stored = settings::load(STRIPS_FILE);
    STRIPS_ON = stored && settings::get_bool(*stored, "on", false);
    STRIPS_LOADED = true;
  }
  return STRIPS_ON;
}

void set_strips_on(bool on) {
  settings::save(STRIPS_FILE, Json{{"on", on}});
  MutexLock hold(STRIPS_MUTEX);
  STRIPS_ON = on;
  // Without this, the next strips_on() would load the file over the value just set.
  STRIPS_LOADED = true;
}

Json strips_state() {
  // Asked before the lock below, because strips_on() takes STRIPS_MUTEX itself. The value is
  // current, while the other fields date from the last tick.
  const bool on = strips_on();
  MutexLock hold(STRIPS_MUTEX);
  Json out = STRIPS_SEEN;
  out["on"] = on;
  return out;
}

void start_strip_feedback() {
  std::lock_guard<std::mutex> hold(RUN_MUTEX);
  if (RUNNER.joinable()) return;
  // Both flags are still set from an earlier stop and would end the new worker at once.
  RUN_STOP = false;
  STOPPING = false;
  RUNNER = std::thread(run);
}

void stop_strip_feedback() {
  {
    std::lock_guard<std::mutex> hold(RUN_MUTEX);
    if (!RUNNER.joinable()) return;
    RUN_STOP = true;
    STOPPING = true;
  }
  RUN_CV.notify_all();
  // Joined outside RUN_MUTEX, since the worker takes that lock on each tick and holding it here
  // would deadlock.
  RUNNER.join();
  MutexLock hold(STRIPS_MUTEX);
  // The next strips_on() reads the file again, as after a fresh start.
  STRIPS_LOADED = false;
}

}  // namespace tess::console
