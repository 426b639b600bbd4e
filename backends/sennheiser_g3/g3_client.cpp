/*
 * Keeps a table of G3 units heard over one shared UDP socket and turns their text answers into
 * device and channel records. start_polling binds the socket and spawns a receive thread and a
 * discovery thread, which starts the poll thread after its first pass. Discovery and polling send
 * the queries; answers reach the table through handle_datagram, and poll_round marks units offline
 * by the time of their last accepted burst. table_ guards the rows and side records, sock_mutex_
 * the socket pointer; calibration points and peaks are process-wide atomics. A generation number
 * from run_ tells each thread when its run is over.
 */
#include "backends/sennheiser_g3/g3_client.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "backends/channel_record.h"
#include "backends/text_util.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/env.h"
#include "core/log_text.h"
#include "platform/udp_socket.h"

namespace tess::backends::sennheiser_g3 {
namespace {

// How long after a frequency write a bare "Invalid command" still counts as its answer.
constexpr double G3_WRITE_ANSWER_S = 5.0;

// A positive finite number or nothing. The whole text must parse, so "116" gives 116, while
// "116x", "0" and "-5" leave the default in force.
std::optional<double> env_number(const char* name) {
  const auto text = core::env_nonempty(name);
  if (!text) return std::nullopt;
  const char* v = text->c_str();
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v || *end || !std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Process-wide calibration and peaks: written by the receive thread (peaks) and the
// calibration route (points); a stale read costs one meter update at most.
std::atomic<double> RF_MAX{G3_RF_MAX}, AF_MAX{G3_AF_MAX};
std::atomic<long long> PEAK_RF{0}, PEAK_AF{0};
std::once_flag ENV_POINTS;

// Runs once per process, so a later call cannot put the environment's points back over ones set
// through set_cal.
void load_env_points() {
  std::call_once(ENV_POINTS, [] {
    if (auto v = env_number("SENN_G3_RF_MAX")) RF_MAX = *v;
    if (auto v = env_number("SENN_G3_AF_MAX")) AF_MAX = *v;
  });
}

// Lifts the peak to v without a lock. A failed exchange reloads cur, so the loop ends once v is
// stored or another thread has stored something at least as large.
void raise(std::atomic<long long>& peak, long long v) {
  long long cur = peak.load();
  while (v > cur && !peak.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

G3Cal current_cal() {
  load_env_points();
  return G3Cal{RF_MAX.load(), AF_MAX.load()};
}

G3Peaks current_peaks() {
  return G3Peaks{PEAK_RF.load(), PEAK_AF.load()};
}

// The environment points are loaded first so that the ones given here win; loaded later, by the
// next current_cal, they would overwrite them.
G3Cal set_cal(std::optional<double> rf_max, std::optional<double> af_max) {
  load_env_points();
  if (rf_max && std::isfinite(*rf_max) && *rf_max > 0) RF_MAX = *rf_max;
  if (af_max && std::isfinite(*af_max) && *af_max > 0) AF_MAX = *af_max;
  return current_cal();
}

void raise_peaks(const G3Peaks& seen) {
  raise(PEAK_RF, seen.rf);
  raise(PEAK_AF, seen.af);
}

// Reads the environment directly, because ENV_POINTS lets load_env_points do so just once per
// process.
void reset_cal_for_tests() {
  RF_MAX = env_number("SENN_G3_RF_MAX").value_or(G3_RF_MAX);
  AF_MAX = env_number("SENN_G3_AF_MAX").value_or(G3_AF_MAX);
  PEAK_RF = 0;
  PEAK_AF = 0;
}

G3Options g3_options_from_env() {
  G3Options o;
  if (const char* p = std::getenv("SENN_G3_PORT"); p && *p) {
    const int v = std::atoi(p);
    if (v > 0 && v < 65536) o.port = v;
  }
  if (const char* p = std::getenv("SENN_G3_PUSH"); p && *p) {
    const int v = std::atoi(p);
    if (v > 0) o.push_interval = v;
  }
  if (const char* p = std::getenv("SENNHEISER_G3_IPS"); p && *p) {
    std::istringstream items(p);
    std::string item;
    while (std::getline(items, item, ','))
      if (item = trim(item); parse_ipv4(item)) o.ips.push_back(item);
    // A list, even one with nothing usable in it, means: ask these and sweep nothing.
    o.sweep = false;
  }
  return o;
}

SennheiserG3Client::SennheiserG3Client() : SennheiserG3Client(g3_options_from_env()) {}

SennheiserG3Client::SennheiserG3Client(G3Options opts) : opts_(std::move(opts)) {
  // The host defaults must be in place before own_ipv4_addrs reads opts_.net.
  opts_.net = with_host_defaults(std::move(opts_.net));
  own_ips_ = own_ipv4_addrs(opts_.net);
  own_set_ = std::set<std::string>(own_ips_.begin(), own_ips_.end());
  load_env_points();
  // Known addresses are exempt from the max_unknown limit, so configured units get in however many
  // strays have been heard.
  table_.with([&](Rows& rows) { rows.extra.known_ips.insert(opts_.ips.begin(), opts_.ips.end()); });
}

SennheiserG3Client::~SennheiserG3Client() = default;

StatusMap SennheiserG3Client::get_status() {
  StatusMap out = Json::object();
  table_.with([&](const Rows& rows) {
    rows.each([&](const std::string& ip, const Device& d) {
      Json chans = Json::object();
      if (d.channel) chans["1"] = to_wire(*d.channel);
      Json dev = to_json(DeviceRecord{
          .ip = ip, .model = d.model, .device_id = "Sennheiser G3", .vendor = "Sennheiser", .online = d.online});
      dev[key::channels] = std::move(chans);
      out[ip] = std::move(dev);
    });
  });
  return out;
}

std::optional<Json> SennheiserG3Client::status() {
  const size_t n = table_.with([](const Rows& rows) { return rows.size(); });
  const G3Cal cal = current_cal();
  const G3Peaks peaks = current_peaks();
  return Json{{"name", "SennheiserG3"},
              {"configured", true},
              {"connected", n},
              {"devices", n},
              {"peaks", {{"rf", peaks.rf}, {"af", peaks.af}}},
              {"cal", {{"rf_max", cal.rf_max}, {"af_max", cal.af_max}}}};
}

// Forgets offline units together with their side records, so a returning unit has to pass the
// first-burst test again. Its known_ips entry stays, so polling still asks it.
std::optional<int> SennheiserG3Client::purge_offline() {
  return table_.with([](Rows& rows) {
    return static_cast<int>(rows.erase_if([&](const std::string& ip, const Device& d) {
      if (d.online || (d.channel && d.channel->is_online())) return false;
      rows.extra.raw.erase(ip);
      rows.extra.last_frame.erase(ip);
      rows.extra.writing.erase(ip);
      rows.extra.refused.erase(ip);
      return true;
    }));
  });
}

// Works in three steps: copy the sender's working record under the lock, fold the datagram into
// the copy, then store it and, if the burst is accepted, update the row.
void SennheiserG3Client::handle_datagram(const std::string& ip, std::string_view bytes, double now) {
  if (own_set_.count(ip)) return;
  bytes = bytes.substr(0, G3_DATAGRAM_MAX);
  if (bytes == "Invalid command\r") {
    // Every command the poll sends is one the unit knows, so while a write is out this is its answer.
    table_.with([&](Rows& rows) {
      auto w = rows.extra.writing.find(ip);
      if (w == rows.extra.writing.end()) return;
      // The entry is erased whether or not the answer was in time, so one write yields at most one
      // refusal. For a write at 100, an answer at 103 marks the unit refused; one at 106 is merely
      // used up.
      if (now - w->second <= G3_WRITE_ANSWER_S) rows.extra.refused.insert(ip);
      rows.extra.writing.erase(w);
    });
    return;
  }
  // The working record is folded outside the lock: the receive thread is its only writer.
  G3Raw raw;
  bool seen_before = false;
  const bool taken = table_.with([&](Rows& rows) {
    auto it = rows.extra.raw.find(ip);
    if (it == rows.extra.raw.end()) {
      // The limit compares the count of all working records, known senders' included. With 64
      // held, a new unknown sender is turned away, while one that already has a record carries on.
      if (rows.extra.raw.size() >= opts_.max_unknown && !rows.extra.known_ips.count(ip)) return false;
    } else {
      raw = it->second;
    }
    // last_frame is set on acceptance alone, so this means accepted before, not merely heard.
    seen_before = rows.extra.last_frame.count(ip) > 0;
    return true;
  });
  if (!taken) return;
  const BurstResult r = fold_burst(raw, bytes);
  // A new sender needs a hard burst to become a unit; after that, any burst with data will do. A
  // lone "Name LAV 1" is thus just remembered, and its name shows up once a "Frequency" answer
  // follows.
  const bool accept = r.hard || (r.got_data && seen_before);
  std::optional<ChannelRecord> channel;
  if (accept) {
    // finalize gets a local copy of the peaks; raise_peaks merges it by maximum, so a peak raised
    // meanwhile is not lowered.
    G3Peaks peaks = current_peaks();
    channel = finalize(raw, current_cal(), peaks);
    raise_peaks(peaks);
  }
  table_.with([&](Rows& rows) {
    // A datagram that applied nothing leaves no record behind, so strays cannot fill the table.
    if (r.got_data || rows.extra.raw.count(ip)) rows.extra.raw[ip] = raw;
    if (!accept) return;
    rows.extra.last_frame[ip] = now;
    Device& d = rows.add(ip);
    d.online = true;
    d.model = raw.iem ? "Sennheiser SR G3 IEM" : "Sennheiser EM G3";
    d.channel = std::move(channel);
  });
}

// Hands out a shared copy, so a sender can finish with the socket even if stop_polling takes it
// out of sock_ meanwhile.
std::shared_ptr<UdpSocket> SennheiserG3Client::socket() {
  MutexLock hold(sock_mutex_);
  return sock_;
}

// Units in the table come first, then known addresses that have no row yet, so no unit is asked
// twice in a round.
std::vector<std::string> SennheiserG3Client::poll_targets() {
  return table_.with([](const Rows& rows) {
    std::vector<std::string> out = rows.order();
    for (const auto& ip : rows.extra.known_ips)
      if (!rows.contains(ip)) out.push_back(ip);
    return out;
  });
}

// The command carries whole kHz, hence the multiple-of-1000 check: 519500000 Hz goes out as
// "Frequency 519500". FreqWrite::sent says that the datagram left, not that the unit took the
// value.
Backend::FreqWrite SennheiserG3Client::set_frequency(const std::string& ip, int ch, long long hz) {
  if (ch != 1 || hz <= 0 || hz % 1000 != 0) return FreqWrite::failed;
  if (!table_.with([&](const Rows& rows) { return rows.contains(ip); })) return FreqWrite::failed;
  std::shared_ptr<UdpSocket> sock = socket();
  if (!sock) return FreqWrite::failed;
  table_.with([&](Rows& rows) {
    // Noted before the send, so that even an immediate "Invalid command" finds its write. The
    // previous refusal is cleared here too, or it would pass for the answer to this write.
    rows.extra.writing[ip] = core::wall_seconds();
    rows.extra.refused.erase(ip);
  });
  return sock->send_to(ip, opts_.port, g3_command("Frequency " + std::to_string(hz / 1000))) ? FreqWrite::sent
                                                                                             : FreqWrite::failed;
}

std::optional<std::string> SennheiserG3Client::frequency_refused(const std::string& ip, int ch) {
  if (ch != 1 || !table_.with([&](const Rows& rows) { return rows.extra.refused.count(ip) > 0; })) return std::nullopt;
  return std::string("the unit answered \"Invalid command\"");
}

void SennheiserG3Client::send_to(const std::string& ip, const std::string& bytes) {
  std::shared_ptr<UdpSocket> sock = socket();
  if (!sock) return;
  if (!sock->send_to(ip, opts_.port, bytes)) {
    // Thrown and caught on the spot so that dbg runs with the send error as the current exception,
    // as it does in _poll_loop.
    try {
      throw std::system_error(errno, std::generic_category(), "g3 send");
    } catch (...) {
      dbg("g3 send");
    }
  }
}

void SennheiserG3Client::poll_round(long round, double now) {
  const std::string name = g3_command("Name"), freq = g3_command("Frequency"), push = push_command(opts_.push_interval);
  for (const auto& ip : poll_targets()) {
    // Name and frequency are asked in round 0 and every tenth round after it, about every 10 s at
    // the default period; the push request goes out each round to keep the stream alive.
    if (round % 10 == 0) {
      send_to(ip, name);
      send_to(ip, freq);
    }
    send_to(ip, push);
  }
  table_.with([&](Rows& rows) {
    rows.each([&](const std::string& ip, Device& d) {
      auto last = rows.extra.last_frame.find(ip);
      // With offline_after at 1.5 and a last burst at 100, a round at 101.4 leaves the unit online
      // and one at 101.6 takes it offline.
      if (last != rows.extra.last_frame.end() && now - last->second <= opts_.offline_after) return;
      d.online = false;
      if (d.channel) {
        // The levels are zeroed so that a silent unit does not show its last reading as a live
        // one; name and frequency stay.
        d.channel->online = false;
        d.channel->rf_level = 0;
        d.channel->audio_level = 0;
      }
    });
  });
}

std::vector<std::string> SennheiserG3Client::_discover() {
  const std::string name = g3_command("Name"), freq = g3_command("Frequency");
  if (!opts_.sweep) {
    table_.with([&](Rows& rows) { rows.extra.known_ips.insert(opts_.ips.begin(), opts_.ips.end()); });
    for (const auto& ip : opts_.ips) {
      send_to(ip, name);
      send_to(ip, freq);
    }
    return opts_.ips;
  }
  const unsigned gen = run_.generation();
  for (const auto& ip : sweep_hosts(own_subnets24(own_ips_), own_ips_)) {
    // A sweep pauses after each host, so it checks the generation each time and gives up soon
    // after a stop.
    if (!run_.live(gen)) return {};
    send_to(ip, name);
    send_to(ip, freq);
    std::this_thread::sleep_for(std::chrono::duration<double>(opts_.sweep_pause));
  }
  // Answers arrive on the receive thread, so the sweep waits before reading the table. The result
  // lists every unit in the table, not just those that answered this sweep.
  run_.pause(opts_.sweep_wait, gen);
  return table_.with([](Rows& rows) {
    rows.extra.known_ips.insert(rows.order().begin(), rows.order().end());
    return rows.order();
  });
}

void SennheiserG3Client::start_polling() {
  if (run_.running()) return;
  std::shared_ptr<UdpSocket> sock;
  try {
    // Binding comes before run_.start(), so a port that is taken leaves the backend stopped with
    // no thread spawned.
    sock = std::make_shared<UdpSocket>("", opts_.port);
  } catch (const std::system_error& e) {
    std::cout << "[SennheiserG3] could not bind :" << opts_.port << " (" << e.code().message() << "); G3 disabled"
              << std::endl;
    return;
  }
  const auto started = run_.start();
  if (!started) return;
  const unsigned gen = *started;
  {
    MutexLock hold(sock_mutex_);
    // Must be set before the threads start: _rx_loop fetches the socket once and returns if there
    // is none.
    sock_ = sock;
  }
  // Each thread holds a shared_ptr to the client, which keeps it alive while they run; the client
  // must therefore itself be owned by a shared_ptr.
  auto self = shared_from_this();
  run_.spawn("g3-rx", [self, gen] { self->_rx_loop(gen); });
  run_.spawn("g3-discover", [self, gen] { self->_discover_then_poll(gen); });
  std::cout << "[SennheiserG3] started (UDP :" << opts_.port << ")" << std::endl;
}

void SennheiserG3Client::stop_polling() {
  std::shared_ptr<UdpSocket> sock;
  // The run is ended before the socket is shut down, so a receive loop that wakes from the
  // shutdown sees its generation as over.
  run_.stop();
  {
    MutexLock hold(sock_mutex_);
    sock.swap(sock_);
  }
  if (sock) sock->shutdown();
}

void SennheiserG3Client::_rx_loop(unsigned gen) {
  std::shared_ptr<UdpSocket> sock = socket();
  if (!sock) return;
  receive_loop(
      *sock, G3_DATAGRAM_MAX, [&] { return run_.live(gen); },
      [&](const std::string& from, std::string_view bytes) { handle_datagram(from, bytes, core::wall_seconds()); },
      "g3 receive");
}

void SennheiserG3Client::_discover_then_poll(unsigned gen) {
  bool poller = false;
  while (run_.live(gen)) {
    try {
      const auto found = _discover();
      std::cout << "[SennheiserG3] discovered " << found.size() << " " << joined(found) << std::endl;
    } catch (const std::exception& e) {
      std::cout << "[SennheiserG3] discovery error: " << log_safe(e.what()) << std::endl;
    }
    // The poll thread starts once per run, after the first discovery pass even if that pass threw;
    // later passes just repeat discovery every rediscover seconds.
    if (!poller) {
      poller = true;
      auto self = shared_from_this();
      run_.spawn("g3-poll", [self, gen] { self->_poll_loop(gen); });
    }
    if (!run_.pause(opts_.rediscover, gen)) return;
  }
}

void SennheiserG3Client::_poll_loop(unsigned gen) {
  // Counting from 0 makes the first round ask for name and frequency at once. An exception costs
  // one round, not the thread.
  for (long round = 0; run_.live(gen); ++round) {
    try {
      poll_round(round, core::wall_seconds());
    } catch (...) {
      dbg("g3 poll");
    }
    if (!run_.pause(opts_.poll_period, gen)) return;
  }
}

}  // namespace tess::backends::sennheiser_g3
