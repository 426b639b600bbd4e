/*
 * Keeps a table of receivers up to date from the datagrams they send. Receive threads pass each
 * datagram to handle_datagram, which parses it, merges its fields into the raw state of that
 * address and rebuilds the row with _commit. The poll thread sends the requests, sweeps for new
 * units and re-evaluates every row, so that silence shows too. Rows, raw state, last-heard times
 * and known addresses are all touched inside table_.with. The threads belong to one run generation
 * and leave once it is no longer live.
 */
#include "backends/sennheiser_3k/em3k_client.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "backends/channel_record.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "platform/udp_socket.h"

namespace tess::backends::sennheiser_3k {
namespace {

constexpr const char MODEL[] = "Sennheiser EM 3732-II";
// The key order these records have always had.
constexpr Field LAYOUT[] = {Field::online,  Field::name, Field::frequency, Field::audio_raw, Field::battery,
                            Field::q_level, Field::tx,   Field::on_air,    Field::rf_level,  Field::audio_level};

void log_send_failure() {
  // The throw puts the error in flight while dbg runs. errno is read here, so nothing may come
  // between the failed send and this call.
  try {
    throw std::system_error(errno, std::generic_category(), "3732 send");
  } catch (...) {
    dbg("3732 send");
  }
}

}  // namespace

Sennheiser3kClient::Sennheiser3kClient() : Sennheiser3kClient(Em3kOptions{}) {}

Sennheiser3kClient::Sennheiser3kClient(Em3kOptions opts) : opts_(std::move(opts)) {
  opts_.net = with_host_defaults(std::move(opts_.net));
  own_ = own_ipv4_addrs(opts_.net);
  own_set_ = std::set<std::string>(own_.begin(), own_.end());
  // Configured addresses start as known, so they are asked from the first round and are exempt
  // from the max_unknown limit.
  table_.with([&](Rows& rows) { rows.extra.known.insert(opts_.ips.begin(), opts_.ips.end()); });
}

Sennheiser3kClient::~Sennheiser3kClient() = default;

StatusMap Sennheiser3kClient::get_status() {
  StatusMap out = Json::object();
  table_.with([&](const Rows& rows) {
    rows.each([&](const std::string& ip, const Device& d) {
      DeviceRecord rec{.ip = ip, .model = MODEL, .device_id = MODEL, .vendor = "Sennheiser", .online = d.online};
      rec.channels = d.channels;
      out[ip] = to_json(rec, LAYOUT);
    });
  });
  return out;
}

std::optional<Json> Sennheiser3kClient::status() {
  const size_t n = table_.with([](const Rows& rows) { return rows.size(); });
  return Json{{"name", "Sennheiser3000"}, {"configured", true}, {"connected", n}, {"devices", n}};
}

std::optional<int> Sennheiser3kClient::purge_offline() {
  // Only the table forgets: raw, seen and known keep the address, so the unit is still asked
  // and comes back with its next answer.
  return table_.with([](Rows& rows) {
    return static_cast<int>(rows.erase_if([](const std::string&, const Device& d) {
      bool on = d.online;
      for (const auto& [n, c] : d.channels) on = on || c.is_online();
      return !on;
    }));
  });
}

// Rebuilds one row from its raw fields, inside the caller's table_.with. now must come from the
// same clock as the stored times: with the 12 s limit, a unit last heard at 100 is online at 112
// and offline at 113.
void Sennheiser3kClient::_commit(Rows& rows, const std::string& ip, double now) {
  auto s = rows.extra.seen.find(ip);
  const bool online = s != rows.extra.seen.end() && now - s->second <= opts_.offline_after;
  Device& d = rows.add(ip);
  d.online = online;
  std::vector<std::pair<std::string, ChannelRecord>> chans;
  for (const auto& [n, c] : rows.extra.raw[ip]) {
    ChannelRecord rec;
    rec.online = online;
    rec.name = c.name && !c.name->empty() ? *c.name : "Sennheiser";
    rec.frequency = khz_text(c.khz.value_or(0));
    rec.audio_raw = true;
    rec.battery = Num::na();
    rec.q_level = Num::na();
    // On needs an online unit and an unmuted meter frame within the hold: last open at 1000.6, it
    // is still on at 1002.0 and off at 1002.2.
    const bool on = online && c.meter && c.open && now - *c.open <= opts_.hold;
    rec.tx = on;
    rec.on_air = on;
    rec.rf_level = on ? Num(rf_level(c.rf)) : Num::null();
    rec.audio_level = on ? Num(audio_level(c.af, c.peak)) : Num::null();
    chans.emplace_back(n, std::move(rec));
  }
  d.channels = std::move(chans);
}

void Sennheiser3kClient::handle_datagram(const std::string& ip, std::string_view bytes, double now) {
  if (own_set_.count(ip)) return;
  const auto a = parse(bytes);
  if (!a) return;
  table_.with([&](Rows& rows) {
    auto& raw = rows.extra.raw;
    // The cap counts addresses with raw state. With 64 held, a new stranger is dropped, while an
    // address already held or known still gets in, so the map can grow past 64.
    if (!raw.count(ip) && !rows.extra.known.count(ip) && raw.size() >= opts_.max_unknown) return;
    ChannelRaw& c = raw[ip][a->channel];
    // Only fields the answer carries are replaced: a meter frame leaves name and frequency as they
    // were.
    if (a->khz) c.khz = a->khz;
    if (a->name) c.name = a->name;
    if (a->meter) {
      c.meter = true;
      c.rf = a->rf;
      c.af = a->af;
      c.peak = a->peak;
      // A muted frame updates the levels but not open, so the hold runs from the last unmuted one.
      if (!a->muted) c.open = now;
    }
    rows.extra.seen[ip] = now;
    _commit(rows, ip, now);
  });
}

void Sennheiser3kClient::commit_all(double now) {
  table_.with([&](Rows& rows) {
    // Walks existing rows only, so a purged unit stays away until it answers again.
    for (const auto& ip : rows.order()) _commit(rows, ip, now);
  });
}

std::shared_ptr<UdpSocket> Sennheiser3kClient::sender() {
  MutexLock hold(socks_mutex_);
  // The reply socket is first if it could be bound, so requests leave from the port units answer
  // to; otherwise the multicast socket sends.
  return socks.empty() ? nullptr : socks.front();
}

void Sennheiser3kClient::send_asks(const std::string& ip) {
  auto sock = sender();
  if (!sock) return;
  uint32_t host = 0;
  try {
    // No route, an unreadable address or a throw leaves host at 0, and the requests go out all the
    // same.
    if (auto src = opts_.net.route_source(ip, opts_.req_port))
      if (auto v = parse_ipv4(*src)) host = *v;
  } catch (...) {
    dbg("3732 route");
  }
  for (const auto& req : _ASK(host))
    if (!sock->send_to(ip, opts_.req_port, req)) log_send_failure();
}

void Sennheiser3kClient::_discover() {
  auto sock = sender();
  if (!sock) return;
  const unsigned gen = run_.generation();
  const std::string ask = _ASK(0)[3];
  for (const auto& ip : sweep_hosts(own_subnets24(own_), own_)) {
    if (!run_.live(gen)) return;
    // The channel 1 configuration request carries our address toward the unit.
    std::string req = ask;
    // Octets go least significant first into bytes 16 to 19: 0x0A000005 is written 05 00 00 0A.
    if (auto src = opts_.net.route_source(ip, opts_.req_port))
      if (auto v = parse_ipv4(*src))
        for (int i = 0; i < 4; ++i) req[16 + i] = static_cast<char>((*v >> (8 * i)) & 0xFF);
    if (!sock->send_to(ip, opts_.req_port, req)) log_send_failure();
    std::this_thread::sleep_for(std::chrono::duration<double>(opts_.sweep_pause));
  }
  run_.pause(opts_.sweep_wait, gen);
  // The receive threads fill the table during the wait. Copying its addresses to known keeps them
  // asked after a purge.
  table_.with([](Rows& rows) { rows.extra.known.insert(rows.order().begin(), rows.order().end()); });
}

void Sennheiser3kClient::start_polling() {
  if (run_.running()) return;
  std::vector<std::shared_ptr<UdpSocket>> bound;
  std::shared_ptr<UdpSocket> reply, group;
  try {
    reply = std::make_shared<UdpSocket>("", opts_.reply_port, true);
  } catch (const std::system_error& e) {
    std::cout << "[Sennheiser3000] could not bind :" << opts_.reply_port << " (" << e.code().message() << ")"
              << std::endl;
  }
  try {
    group = std::make_shared<UdpSocket>("", opts_.mcast_port, true);
    for (const auto& ip : own_)
      if (ip != "127.0.0.1" && !group->join(opts_.group, ip)) {
        try {
          throw std::system_error(errno, std::generic_category(), "join " + ip);
        } catch (...) {
          dbg("3732 multicast join");
        }
      }
  } catch (const std::system_error& e) {
    std::cout << "[Sennheiser3000] could not bind :" << opts_.mcast_port << " (" << e.code().message() << ")"
              << std::endl;
  }
  if (reply) bound.push_back(reply);
  if (group) bound.push_back(group);
  // One socket is enough to run on; with neither, no run starts and a later call can try again.
  if (bound.empty()) return;
  const auto started = run_.start();
  if (!started) return;
  const unsigned gen = *started;
  {
    MutexLock hold(socks_mutex_);
    // Set before the threads are spawned, because the poll thread takes its socket from here and
    // sends nothing without one.
    socks = bound;
  }
  // Each thread keeps the client alive through self; the client must itself be owned by a
  // shared_ptr, or this throws.
  auto self = shared_from_this();
  if (reply) run_.spawn("em3k-rx-reply", [self, reply, gen] { self->_rx(reply, gen); });
  if (group) run_.spawn("em3k-rx-mcast", [self, group, gen] { self->_rx(group, gen); });
  run_.spawn("em3k-poll", [self, gen] { self->_poll(gen); });
  std::cout << "[Sennheiser3000] started" << std::endl;
}

void Sennheiser3kClient::stop_polling() {
  std::vector<std::shared_ptr<UdpSocket>> old;
  // The run ends first, so a receive loop coming back from a shut-down socket finds it no longer
  // live.
  run_.stop();
  {
    MutexLock hold(socks_mutex_);
    old.swap(socks);
  }
  for (auto& s : old) s->shutdown();
}

void Sennheiser3kClient::_rx(std::shared_ptr<UdpSocket> sock, unsigned gen) {
  receive_loop(
      *sock, DATAGRAM_MAX, [&] { return run_.live(gen); },
      [&](const std::string& from, std::string_view bytes) { handle_datagram(from, bytes, core::wall_seconds()); },
      "3732 receive");
}

void Sennheiser3kClient::_poll(unsigned gen) {
  for (long round = 0; run_.live(gen); ++round) {
    try {
      // Round 0 sweeps at once; with the defaults the next sweep comes 60 pauses of 5 s later,
      // after about 300 s.
      if (opts_.sweep && round % opts_.sweep_every == 0) {
        try {
          _discover();
        } catch (...) {
          dbg("3732 sweep");
        }
      }
      std::set<std::string> targets;
      // Copied out so that the sends happen outside the table lock. Rows are added because a unit
      // heard by multicast may not be in known yet.
      table_.with([&](const Rows& rows) {
        targets = rows.extra.known;
        targets.insert(rows.order().begin(), rows.order().end());
      });
      for (const auto& ip : targets) send_asks(ip);
      // Without this a unit that falls silent would stay online, since its row is otherwise
      // rebuilt only when a datagram arrives.
      commit_all(core::wall_seconds());
    } catch (...) {
      dbg("3732 poll");
    }
    if (!run_.pause(opts_.poll_period, gen)) return;
  }
}

}  // namespace tess::backends::sennheiser_3k
