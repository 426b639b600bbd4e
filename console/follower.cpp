/*
 * Follows the console's current scene on a background thread and recalls or stores the matching
 * show scene. start_console_osc ends the previous follower, reads the settings and spawns a new
 * one, which follow() sends either to OscFollower (UDP) or to tcp_scene_loop (Yamaha and A&H).
 * Both turn what the desk reports into a scene number plus an offset, ask _desk_scene_is_new
 * whether it counts, and pass it to _apply_console_scene. Progress and errors go out through
 * console_last_update. A follower checks its run's generation in its loops, so one that outlasts a
 * stop still ends by itself.
 */
#include "console/follower.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "backends/text_util.h"
#include "console/discovery.h"
#include "console/osc.h"
#include "console/remote.h"
#include "console/scene_feeds.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/flood_guard.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"
#include "platform/run.h"
#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"
#include "show/scenes.h"

namespace tess::console {
namespace {

// Never destroyed: a follower may still be inside when the process ends.
platform::Run& follow_run() {
  static platform::Run* run = new platform::Run;
  return *run;
}

// A follower's hold on its run: stopped once the run it began in has ended.
struct Run {
  unsigned gen;
  bool stopped() const { return !follow_run().live(gen); }
};

// The poll-mode socket outlives a follower: a desk keeps each subscriber for some seconds,
// so a new socket per settings change would leave it feeding stale ones first.
struct KeptSocket {
  std::unique_ptr<platform::UdpSocket> sock;
  std::string desk;  // "ip:port" it was connected to
};
// Guards the single kept socket, and is held only for the swap.
Mutex KEPT_MUTEX;
KeptSocket KEPT GUARDED_BY(KEPT_MUTEX);

std::unique_ptr<platform::UdpSocket> take_kept_socket(const std::string& desk) {
  KeptSocket kept;
  {
    MutexLock hold(KEPT_MUTEX);
    kept = std::move(KEPT);
    // A moved-from string has an unspecified value, so the desk key is reset explicitly along with
    // the socket.
    KEPT = {};
  }
  if (kept.desk != desk) return nullptr;  // another desk's: closed here
  return std::move(kept.sock);
}

void keep_socket(std::unique_ptr<platform::UdpSocket> sock, const std::string& desk) {
  // Declared before the lock so that it is destroyed after it: the replaced socket is closed with
  // the mutex already released.
  KeptSocket old;
  MutexLock hold(KEPT_MUTEX);
  old = std::move(KEPT);
  KEPT = {std::move(sock), desk};
}

// False when stopped; a stop ends the pause at once.
bool pause(const Run& run, double seconds) {
  return follow_run().pause(seconds, run.gen);
}

// Tries the text as a numeric IPv4 address first, so only a host name costs a lookup, which can
// block. The hints ask for AF_INET alone, which is what makes the cast of the first result to
// sockaddr_in valid. Returns nullopt when the name has no IPv4 address.
std::optional<sockaddr_in> resolve(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

std::string ip_text(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return t;
}

Json first_arg(const OscMessage& m) {
  if (m.args.empty()) return nullptr;
  if (const auto* i = std::get_if<int32_t>(&m.args[0])) return *i;
  // JSON has no NaN or infinity, so such a float is shown as null.
  if (const auto* f = std::get_if<float>(&m.args[0])) return std::isfinite(*f) ? Json(*f) : Json(nullptr);
  if (const auto* s = std::get_if<std::string>(&m.args[0])) return *s;
  return nullptr;
}

// Accepts whole numbers only, also when saved as a float: 2.0 gives 2, while 2.5, text or a
// missing key gives the fallback. The OSC follower falls back to 1 and the TCP feeds to 0.
long long offset_of(const Json& cfg, long long fallback) {
  const Json& o = cfg.contains("osc_offset") ? cfg["osc_offset"] : Json();
  if (o.is_number_integer()) return o.get<long long>();
  if (o.is_number_float() && std::isfinite(o.get<double>()) && o.get<double>() == std::floor(o.get<double>()))
    return static_cast<long long>(o.get<double>());
  return fallback;
}

// ---- the OSC follower ----

// The X32 family's "show control" preference: what its scene keys step through.
constexpr const char* SHOW_CONTROL_ADDR = "/-prefs/show_control";
Json show_control_name(double v) {
  if (v == 0) return "cues";
  if (v == 1) return "scenes";
  if (v == 2) return "snippets";
  return nullptr;
}

// The UDP follower, in one of two modes. In poll mode it connects to target_, subscribes and asks
// for the scene; in listen mode it binds a port, sends nothing and takes events only from sender_.
// loop() sets the fields up once, then repeats step() until the run is stopped; all of it runs on
// the follower's thread, so the fields need no lock.
class OscFollower {
 public:
  OscFollower(const Json& cfg, Run run) : cfg_(cfg), run_(run) {}
  ~OscFollower() {
    // Only a poll socket is kept. A listening one must close here, or the next follower could find
    // its port still taken.
    if (sock_ && !listen_ && target_) keep_socket(std::move(sock_), desk_key(*target_));
  }

  void loop() {
    listen_ = settings::get_string(cfg_, "osc_mode", "poll") == "listen";
    scene_addr_ = settings::get_string(cfg_, "osc_scene_addr", "");
    // The default address depends on the mode, so listen_ has to be read first.
    if (scene_addr_.empty()) scene_addr_ = listen_ ? LISTEN_SCENE_ADDR : DEFAULT_SCENE_ADDR;
    store_ = settings::get_bool(cfg_, "osc_store", false);
    subscribe_ = settings::get_string(cfg_, "osc_subscribe", "");
    if (subscribe_.empty()) subscribe_ = "/xremote";
    offset_ = offset_of(cfg_, 1);
    wing_ = effective_family(cfg_) == "wing";
    x32_ = effective_family(cfg_) == "x32";
    // Clears what the previous follower reported, so that its desk is not shown as this one's.
    console_last_update(
        Json{{"heard", nullptr}, {"target", nullptr}, {"unresolved", false}, {"show_control", nullptr}});
    if (listen_) {
      // Scene events count only from the console's own address.
      const std::string sender = split_host_port(settings::get_string(cfg_, "osc_addr", ""), 0).first;
      // Port 0 because only the IP is compared later; the console may send from any port.
      if (!sender.empty()) sender_ = resolve(sender, 0);
      if (!sender_)
        console_last_update(Json{{"result", "no console address set: scene events are ignored"}, {"ts", wall_now()}});
      const int port = static_cast<int>(settings::get_number(cfg_, "osc_listen_port", 10023));
      try {
        sock_ = std::make_unique<platform::UdpSocket>("", port > 0 && port < 65536 ? port : 10023);
      } catch (const std::system_error& e) {
        console_last_update(Json{{"result", std::string("listen bind failed: ") + std::strerror(e.code().value())},
                                 {"ts", wall_now()}});
        return;
      }
    } else {
      auto [host, port] = split_host_port(settings::get_string(cfg_, "osc_addr", ""), 10023);
      port_ = port;
      name_ = backends::trim(settings::get_string(cfg_, "osc_name", ""));
      if (name_ == "osc-server") name_.clear();
      if (!name_.empty())
        if (auto ip = find_by_name(1.0)) host = *ip;
      if (!host.empty()) target_ = resolve(host, port_);
      console_last_update(
          Json{{"target", host.empty() ? Json(nullptr) : Json(host)}, {"unresolved", !name_.empty() && host.empty()}});
      if (target_) sock_ = take_kept_socket(desk_key(*target_));
      // Port 0 lets the system choose a free local port.
      if (!sock_) sock_ = std::make_unique<platform::UdpSocket>("", 0);
      if (target_) aim(*target_);
    }
    // Stands in for heard_ until the first message, so a desk that never answers is also searched
    // for again after 20 s.
    started_ = core::mono_seconds();
    while (!run_.stopped()) {
      try {
        step();
      } catch (...) {
        dbg("console follower");
        // Keeps an error that repeats at once from turning the loop into a busy one.
        pause(run_, 0.3);
      }
    }
  }

 private:
  // Built from the resolved address, so a host name and the IP it stands for give the same key.
  static std::string desk_key(const sockaddr_in& a) { return ip_text(a) + ":" + std::to_string(ntohs(a.sin_port)); }

  // Connected to the desk: the system drops every datagram from another address or port,
  // so only the followed desk moves the scene or keeps the link live.
  void aim(const sockaddr_in& a) {
    if (!sock_->connect(ip_text(a), ntohs(a.sin_port))) dbg("console connect");
  }

  // An exact name returns at once. The first desk that matches only by key is remembered and used
  // after the whole list was checked, so that a later exact match still wins. For example, a saved
  // "FOH X32 A" finds the desk "FOH X32 (A)", since both have the key "FOH X32 A".
  std::optional<std::string> find_by_name(double timeout) {
    const Json found = wing_ ? discover_wing(timeout) : discover_consoles(timeout);
    std::optional<std::string> like;
    for (const Json& e : found) {
      if (!e.contains("name") || !e["name"].is_string() || e.value("ip", "").empty()) continue;
      const std::string n = e["name"].get<std::string>();
      if (n == name_) return e["ip"].get<std::string>();
      // A name saved cleaned (older versions kept only letters, digits, "_", " ", "." and "-").
      if (!like && desk_name_key(n) == desk_name_key(name_)) like = e["ip"].get<std::string>();
    }
    return like;
  }

  void send(const std::string& bytes) {
    if (target_) sock_->send_to(ip_text(*target_), ntohs(target_->sin_port), bytes);
  }

  void step() {
    const double now = core::mono_seconds();
    // Re-find a console that went quiet, by its name, at most every 20 s.
    if (!listen_ && !name_.empty() && now - (heard_ ? heard_ : started_) > 20 && now - refound_ >= 20) {
      // Set before the search, so a search that fails or throws also waits 20 s for its next turn.
      refound_ = now;
      if (auto ip = find_by_name(1.0)) {
        auto addr = resolve(*ip, port_);
        if (addr && (!target_ || ip_text(*target_) != *ip)) {
          target_ = addr;
          aim(*addr);
          set_remote(Json{{"osc_addr", *ip + ":" + std::to_string(port_)}});
          save_remote();
        }
        console_last_update(Json{{"target", *ip}, {"unresolved", false}});
      }
    }
    // armed_ is 0 at first, so the first pass subscribes at once; after that it is renewed every 4
    // s or so, because a desk lets a subscription lapse. An address sent without arguments asks
    // for its value, so a scene change lost on the way is picked up by the next round.
    if (target_ && (armed_ == 0 || core::mono_seconds() - armed_ >= 4)) {
      armed_ = core::mono_seconds();
      send(_osc_enc(subscribe_));
      send(_osc_enc(scene_addr_));
      if (x32_) send(_osc_enc(SHOW_CONTROL_ADDR));
    }
    if (!listen_ && !target_) {
      pause(run_, 1.0);  // nobody to hear from
      return;
    }
    // Wait up to 1 s for a datagram, then take every one already queued: under a flood of
    // scene changes only the latest is applied, and nothing queues here.
    using Recv = platform::UdpSocket::Recv;
    const double wait_until = core::mono_seconds() + 1.0;
    std::string buf, from;
    Recv got = Recv::timeout;
    // Waits in slices of 0.1 s so that a stop is noticed quickly.
    while (!run_.stopped() && (got = sock_->recv_from(buf, from, 8192, 0.1)) == Recv::timeout &&
           core::mono_seconds() < wait_until) {
    }
    if (got != Recv::data || run_.stopped()) {
      // An error can come back immediately, for instance when a connected desk refuses the port,
      // so the pause prevents a busy loop.
      if (got == Recv::error) pause(run_, 0.3);
      return;
    }
    const std::string sender = sender_ ? ip_text(*sender_) : "";
    std::optional<long long> latest;
    std::vector<OscMessage> saves;
    // Round 0 handles the datagram already in buf; later rounds read with no wait until the queue
    // is empty. The limit of 1024 counts skipped datagrams too, so an endless flood cannot hold
    // the loop here and block a stop.
    for (int i = 0; i < 1024 && (i == 0 || sock_->recv_from(buf, from, 8192, 0) == Recv::data); ++i) {
      if (listen_ && (!sender_ || from != sender)) continue;
      auto msgs = osc_decode_packet(buf);
      if (!msgs) {
        dbg_failure(std::make_exception_ptr(std::runtime_error("undecodable OSC datagram")), "console follower");
        continue;
      }
      for (const OscMessage& m : *msgs) {
        heard_ = core::mono_seconds();
        console_last_update(Json{{"heard", wall_now()}});
        osc_seen_add(m.address, first_arg(m));
        if (m.address == scene_addr_) {
          // Range and finiteness are checked before the cast, since converting a float that does
          // not fit an integer is undefined.
          if (auto v = osc_number(m); v && std::isfinite(*v) && std::fabs(*v) < 1e9)
            latest = static_cast<long long>(std::trunc(*v));
        } else if ((m.address == "/save" || m.address == "/-action/scene/store") && osc_text(m) == "scene") {
          saves.push_back(m);
        } else if (m.address == SHOW_CONTROL_ADDR) {
          if (auto v = osc_number(m)) console_last_update(Json{{"show_control", show_control_name(*v)}});
        }
      }
    }
    // The scene goes first: store_current() uses current_, which scene() sets, so a save that
    // arrives together with a scene change is stored under the new number.
    if (latest) scene(*latest);
    if (!saves.empty()) store_current();
  }

  // Takes the desk's own number; with the default offset of 1, desk index 4 is show scene 5.
  // current_ is updated even while remote recall is off, but applied_ is not, so a later
  // comparison still refers to the last scene acted on.
  void scene(long long idx) {
    current_ = idx;
    console_last_update(Json{{"idx", idx}});
    const long long num = idx + offset_;
    if (!remote_allow()) {
      console_last_update(Json{{"n", num}, {"result", "not recalled: remote recall is off"}, {"ts", wall_now()}});
      return;
    }
    const std::optional<long long> ref = applied_ ? std::optional(*applied_ + offset_) : std::nullopt;
    if (!_desk_scene_is_new(num, ref, listen_)) {
      // With nothing applied yet, a number that does not count as new becomes the reference for
      // later ones.
      if (!applied_) applied_ = idx;
      return;
    }
    std::optional<std::string> name;
    // The name is asked for only when a new scene may have to be stored, because the query holds
    // up this thread until the reply or its time-out.
    if (store_ && !listen_ && !show::_scene_name_by_number(num) && target_) {
      char path[64];
      // Uses the desk's index without the offset, padded to three digits: 4 gives
      // "/-show/showfile/scene/004/name".
      std::snprintf(path, sizeof path, "/-show/showfile/scene/%03lld/name", idx);
      name = _osc_query(ip_text(*target_), port_, path);
      if (name && name->empty()) name.reset();
    }
    // A recall that did not succeed leaves the reference as it was.
    if (_apply_console_scene(num, store_, name)) applied_ = idx;
  }

  // Adds a show scene for the desk's current number after a save on the desk. A number the show
  // already has is left alone, so a save never replaces an existing scene here.
  void store_current() {
    if (!store_ || !remote_allow() || !current_) return;
    const long long num = *current_ + offset_;
    if (show::_scene_name_by_number(num)) return;
    const bool ok = console_store(num, std::nullopt);
    console_last_update(Json{{"stored", ok ? Json(num) : Json(nullptr)}, {"ts", wall_now()}});
  }

  Json cfg_;
  const Run run_;
  std::unique_ptr<platform::UdpSocket> sock_;
  bool listen_ = false, store_ = false, wing_ = false, x32_ = false;
  std::string scene_addr_, subscribe_, name_;
  long long offset_ = 1;
  int port_ = 10023;
  std::optional<sockaddr_in> target_, sender_;
  // Monotonic seconds; 0 means not yet.
  double started_ = 0, heard_ = 0, refound_ = 0, armed_ = 0;
  // Both hold desk numbers without the offset, unlike last in tcp_scene_loop.
  std::optional<long long> current_, applied_;
};

// ---- the TCP feeds (Yamaha, A&H) ----

void keepalive(int fd) {
  const int on = 1, idle = 10, interval = 3, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
#ifdef TCP_KEEPINTVL
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#ifdef TCP_KEEPCNT
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// The outer loop makes a connection and the inner one reads it until it closes, fails, floods or
// the run stops. last lives outside both, so a reconnect compares the desk's scene with the one
// from before the break.
void tcp_scene_loop(const Json& cfg, Run run, bool yamaha) {
  const int default_port = yamaha ? 49280 : 51325;
  const std::string prefix = yamaha ? "yamaha" : "a&h";
  const auto [host, port] = split_host_port(settings::get_string(cfg, "osc_addr", ""), default_port);
  const bool store = settings::get_bool(cfg, "osc_store", false);
  const long long offset = offset_of(cfg, 0);
  std::optional<long long> last;
  while (!run.stopped()) {
    // An address such as ":49280" is not empty but has no host, so it gets this far.
    if (host.empty()) {
      pause(run, 1.0);
      continue;
    }
    bool flooded = false;
    try {
      auto addr = resolve(host, port);
      if (!addr) throw std::runtime_error("cannot resolve " + host);
      auto sock = platform::TcpSocket::connect(ip_text(*addr), port, 3.0);
      keepalive(sock.native_handle());
      // New parsers for each connection, so nothing left from a broken one mixes with the next
      // one's data.
      YamahaFeed rcp;
      rcp.lockstep = store;
      AhFeed midi;
      if (yamaha && !sock.send_all("devinfo productname\n")) dbg("yamaha devinfo send");
      console_last_update(Json{{"heard", wall_now()}, {"target", host}, {"unresolved", false}});
      std::string chunk;
      core::FloodGuard flood;
      while (!run.stopped()) {
        const auto got = sock.recv_some(chunk, 4096, 0.2);
        // Short reads only bound the wait of a stop; a desk that went away is found by
        // keep-alive, whose failed probes end the read with an error.
        if (got == platform::TcpSocket::Read::timeout) continue;
        if (got != platform::TcpSocket::Read::data) {
          if (got == platform::TcpSocket::Read::closed) break;
          throw std::runtime_error("connection lost");
        }
        // Checked before parsing, so the chunk that goes over the limit is dropped unread.
        if (!flood.take(chunk.size())) {
          flooded = true;
          console_last_update(Json{{"result", prefix + ": the desk sends too much, dropped for " +
                                                  std::to_string(static_cast<int>(core::FLOOD_HOLD_S)) + " s"},
                                   {"ts", wall_now()}});
          break;
        }
        console_last_update(Json{{"heard", wall_now()}});
        std::vector<DeskScene> scenes;
        if (yamaha) {
          auto out = rcp.feed(chunk);
          for (const auto& line : out.seen) osc_seen_add(line, nullptr);
          if (out.unsupported)
            console_last_update(Json{{"result", *out.unsupported + ": not supported yet"}, {"ts", wall_now()}});
          for (const auto& t : out.titles)
            if (t.title) take_console_title(t.number + offset, *t.title);
          if (!out.send.empty() && !sock.send_all(out.send)) throw std::runtime_error("send failed");
          scenes = std::move(out.scenes);
        } else {
          for (long long n : midi.feed(chunk)) {
            osc_seen_add("MIDI PC", n);
            scenes.push_back(DeskScene{n, std::nullopt, true});
          }
          // A burst of program changes: only the last one is the desk's scene now.
          if (scenes.size() > 1) scenes.erase(scenes.begin(), scenes.end() - 1);
        }
        for (const DeskScene& s : scenes) {
          const long long num = s.number + offset;
          if (_desk_scene_is_new(num, last, s.event) && _apply_console_scene(num, store, s.name))
            last = num;
          else if (!last && !s.event)
            last = num;
        }
      }
    } catch (const std::exception& e) {
      console_last_update(Json{{"result", prefix + ": " + e.what()}, {"ts", wall_now()}});
    } catch (...) {
      dbg("console tcp feed");
    }
    // The socket was local to the try block and is closed by now, so a flooding desk stays
    // disconnected during the hold.
    pause(run, flooded ? core::FLOOD_HOLD_S : 2.0);
  }
}

void follow(const Json& cfg, Run run) {
  const std::string fam = effective_family(cfg);
  if (fam == "yamaha" || fam == "ah") return tcp_scene_loop(cfg, run, fam == "yamaha");
  OscFollower(cfg, run).loop();
}

}  // namespace

std::pair<std::string, int> split_host_port(const std::string& addr, int default_port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, default_port};
  const std::string port_text = addr.substr(colon + 1);
  int port = default_port;
  if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos) {
    const int p = std::stoi(port_text);
    if (p > 0 && p < 65536) port = p;
  }
  return {addr.substr(0, colon), port};
}

namespace {

// Starts and stops run one at a time (two configuration changes at once would otherwise both
// start a follower, and one would never be stopped). Held while an old follower ends.
Mutex LIFECYCLE_MUTEX;

void stop_follower() REQUIRES(LIFECYCLE_MUTEX) {
  platform::Run& run = follow_run();
  if (!run.running()) return;
  run.stop();
  // The wait is bounded, so a follower stuck in a lookup or a search may outlive it; its
  // generation check ends it later.
  if (!run.inside()) run.wait_idle(1.6);
}

}  // namespace

void stop_console_osc() {
  MutexLock life(LIFECYCLE_MUTEX);
  stop_follower();
}

void start_console_osc() {
  MutexLock life(LIFECYCLE_MUTEX);
  // Comes before the settings are checked, so turning the feature off also ends the running
  // follower.
  stop_follower();
  const Json cfg = remote();
  if (!settings::get_bool(cfg, "osc", false)) return;
  const std::string fam = effective_family(cfg);
  const bool has_addr = !settings::get_string(cfg, "osc_addr", "").empty();
  const bool poll_mode = settings::get_string(cfg, "osc_mode", "poll") != "listen";
  if ((fam == "yamaha" || fam == "ah") && !has_addr) return;
  // Polling needs an address or a name to search for. Listen mode starts without either and
  // reports the missing address itself.
  if (fam != "yamaha" && fam != "ah" && poll_mode && !has_addr && settings::get_string(cfg, "osc_name", "").empty())
    return;
  const auto gen = follow_run().start();
  if (!gen) return;
  // The follower gets its own copy of the settings, so a change reaches it only through a new
  // start.
  follow_run().spawn("console-follow", [run = Run{*gen}, cfg] {
    // An exception leaving a thread would end the process. OscFollower's setup runs outside the
    // try in its loop, so a socket that cannot be created ends up here.
    try {
      follow(cfg, run);
    } catch (...) {
      dbg("console follower");
    }
  });
}

}  // namespace tess::console
