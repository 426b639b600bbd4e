/*
 * Keeps a table of units and holds one TCP connection, with its own thread, to each of them. A
 * poll thread walks the table and opens a connection for every address without a live one; each
 * connection thread subscribes, polls by device class and feeds replies back into the table.
 * Status and meter calls copy out of the table, while write calls check it and then borrow the
 * unit's connection. The table and the connection map have separate locks that no function here
 * holds together, and connections are stopped outside both. The client must be owned by a
 * shared_ptr before polling starts, because its threads hold references to it.
 */
#include "backends/shure/shure_client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "backends/channel_record.h"
#include "backends/text_util.h"
#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/settings_file.h"
#include "platform/thread_name.h"

namespace tess::backends::shure {
namespace {

bool contains(const std::string& hay, const char* needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- names written to the gear

std::string clean_channel_name(const std::string& model, const std::string& name) {
  // The filter works byte by byte, so a non-ASCII letter in UTF-8 disappears whole, as do the
  // braces that name_command() adds later. "Lead Vox #1" becomes "Lead Vox 1", then "Lead-Vox" for
  // a P10T, stays "Lead Vox 1" for an AD model and is cut to "Lead Vox" for others.
  std::string kept;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '_' || c == '.' || c == '-';
    if (ok) kept.push_back(c);
  }
  kept = trim(kept);
  const std::string m = upper(model);
  if (m.rfind("P10T", 0) == 0) {
    // Spaces turn into hyphens before the cut, so a cut that lands on a separator is tidied below:
    // "Lead Vo 2" becomes "Lead-Vo-2", then "Lead-Vo-", then "Lead-Vo". A name made only of
    // hyphens ends up empty.
    for (char& c : kept)
      if (c == ' ') c = '-';
    if (kept.size() > 8) kept.resize(8);
    while (!kept.empty() && kept.back() == '-') kept.pop_back();
    return kept;
  }
  const size_t limit = m.rfind("AD", 0) == 0 ? 31 : 8;
  if (kept.size() > limit) kept.resize(limit);
  // Trimmed a second time because the cut can expose a space: "Lead Vo 2" cut to 8 characters ends
  // in one.
  return trim(kept);
}

std::string name_command(const std::string& model, int ch, const std::string& cleaned) {
  // A name sent without braces contains no space, provided it came through clean_channel_name(),
  // which hyphenates them for the same model prefix.
  const bool braces = upper(model).rfind("P10T", 0) != 0;
  return command({"SET", std::to_string(ch), "CHAN_NAME", braces ? "{" + cleaned + "}" : cleaned});
}

// ---------------------------------------------------------------- one unit's connection

// The run begins with the object, so a stop that comes before start() still ends it.
ShureDeviceConn::ShureDeviceConn(std::shared_ptr<ShureClient> client, std::string ip)
    : client_(std::move(client)), ip_(std::move(ip)), gen_(*run_.start()) {}

// alive_ is raised before the thread exists, so the next poll pass does not take a connection that
// is just starting for a dead one. The thread holds a shared_ptr to the object, which therefore
// survives being removed from the client's map.
void ShureDeviceConn::start() {
  alive_ = true;
  auto self = shared_from_this();
  run_.spawn("shure-conn", [self] { self->run(); });
}

// The run ends before the socket is shut down, so a thread woken out of its read already sees
// running() as false and leaves instead of reconnecting. The socket is not released here because
// the session may still be using it.
void ShureDeviceConn::stop() {
  run_.stop();
  MutexLock hold(send_mutex_);
  if (socket_) socket_->shutdown();
}

bool ShureDeviceConn::running() const {
  return run_.live(gen_) && client_->polling();
}

// Holding the mutex for the whole write also keeps run() from releasing the socket in the middle
// of it.
bool ShureDeviceConn::send(std::string_view bytes) {
  MutexLock hold(send_mutex_);
  return socket_ && socket_->send_all(bytes);
}

bool ShureDeviceConn::pause(double seconds) {
  // A stop of the client stops every connection, so the connection's own run wakes the pause.
  return run_.pause(seconds, gen_) && running();
}

// Repeats session, mark as lost, release the socket, wait. An exception from a session is treated
// like an ordinary loss, so a failed send leads to a retry and not to the end of the thread.
void ShureDeviceConn::run() {
  std::cout << "[ShureConn] Persistent connection thread started for " << ip_ << std::endl;
  while (running()) {
    try {
      session();
    } catch (...) {
      dbg("shure connection " + ip_);
    }
    mark_lost();
    {
      MutexLock hold(send_mutex_);
      socket_.reset();
    }
    const ShureTimings& t = client_->options().timings;
    // A unit dropped for flooding waits flood_hold instead of the usual retry_delay. The flag is
    // cleared after the wait, so it lengthens just this one.
    if (!pause(flooded_ ? t.flood_hold : t.retry_delay)) break;
    flooded_ = false;
  }
  // From here on poll_once() may put a new connection in this one's place.
  alive_ = false;
}

// The row stays in the table as offline, with its levels reset so that no stale meter reading
// remains. The row may already be gone, since a purge or a hidden model can remove it while the
// thread runs.
void ShureDeviceConn::mark_lost() {
  client_->table_.with([&](ShureClient::Rows& rows) {
    ShureDevice* d = rows.find(ip_);
    if (!d) return;
    d->online = false;
    for (auto& [n, c] : d->channels) {
      c.rec.online = false;
      c.rec.rf_level = 0;
      c.rec.audio_level = 0;
      c.rec.q_level = Num::na();
    }
  });
}

// Connects, publishes the socket for writers, subscribes, then alternates between sending the
// polls that are due and one bounded read. Returning and throwing both lead back to run(), which
// marks the unit lost and decides how long to wait.
void ShureDeviceConn::session() {
  const ShureTimings& t = client_->options().timings;
  auto sock = std::make_shared<TcpSocket>(TcpSocket::connect(ip_, client_->options().port, t.connect_timeout));
  // After a silent session the unit must answer before it counts as online again, or a
  // unit that accepts and never speaks would flap online every few seconds.
  bool awaiting_first = silent_last_;
  // Only the silence limit below sets this again, so after one session that hears something, the
  // next connect counts as online at once.
  silent_last_ = false;
  client_->table_.with([&](ShureClient::Rows& rows) {
    // Uses add() and not find(), because purge_offline() may have removed the row while this
    // thread was waiting to retry.
    ShureDevice& d = ShureClient::add(rows, ip_);
    if (!awaiting_first) d.online = true;
  });
  std::cout << "[ShureConn] Successfully connected to Shure device at " << ip_ << std::endl;
  {
    MutexLock hold(send_mutex_);
    socket_ = sock;
  }
  // A stop() that came during the connect found no socket to shut down. Checking again once the
  // socket is published closes that gap.
  if (!running()) return;
  // Kept as one string because the loop sends it again every resubscribe seconds, 60 by default.
  const std::string subscribe = command({"GET", "0", "ALL"}) + command({"SET", "0", "METER_RATE", "100"});
  if (!send(command({"GET", "DEVICE_NAME"}) + command({"GET", "DEVICE_ID"}) + command({"GET", "MODEL"}) + subscribe))
    throw std::system_error(EPIPE, std::generic_category(), "send");

  const double start = core::mono_seconds();
  // A time so far in the past that the first pass finds every poll due. The subscription counts
  // from start instead, as it has just been sent.
  const double never = -1e18;
  double last_resub = start, last_charger = never, last_tx = never, last_name = never, last_rx_poll = never;
  double last_rx = start;
  // buffer lives outside the loop, so what it holds carries over from one read to the next, and
  // each new connection begins with an empty one.
  std::string buffer, chunk;
  core::FloodGuard flood;
  while (running()) {
    std::string model;
    int bays = 8;
    // Read again on every pass, because the model and bay count can change during a session and
    // decide which polls apply. The clamp bounds the charger loop below whatever count is stored.
    client_->table_.with([&](const ShureClient::Rows& rows) {
      if (const ShureDevice* d = rows.find(ip_)) {
        model = d->model;
        bays = std::clamp(d->num_bays, 0, MAX_CHANNEL);
      }
    });
    const DeviceClass cls = device_class(model);
    // A quiet pass blocks for up to recv_timeout, so the poll periods are minimums: with the
    // defaults, a poll can go out about 0.8 s late.
    double now = core::mono_seconds();
    std::string out;
    if (now - last_resub > t.resubscribe) {
      out += subscribe;
      last_resub = now;
    }
    if (cls == DeviceClass::charger && now - last_charger > t.charger_poll) {
      // Five values for each bay, so a charger with 8 bays is asked with 40 commands, all in the
      // single write below.
      for (int b = 1; b <= bays; ++b)
        for (const char* p : {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL"})
          out += command({"GET", std::to_string(b), p});
      last_charger = now;
    } else if (cls == DeviceClass::transmitter) {
      if (now - last_tx > t.transmitter_poll) {
        out += command({"GET", "1", "RF_MUTE"}) + command({"GET", "2", "RF_MUTE"}) +
               command({"GET", "1", "RF_TX_LVL"}) + command({"GET", "2", "RF_TX_LVL"});
        last_tx = now;
      }
      if (now - last_name > t.transmitter_name_poll) {
        out += command({"GET", "1", "CHAN_NAME"}) + command({"GET", "2", "CHAN_NAME"});
        last_name = now;
      }
    } else if (cls == DeviceClass::receiver && now - last_rx_poll > t.receiver_poll) {
      // The channel numbers are copied out first, so the table lock is not held while commands are
      // built and sent.
      std::vector<int> known;
      client_->table_.with([&](const ShureClient::Rows& rows) {
        if (const ShureDevice* d = rows.find(ip_))
          for (const auto& [n, c] : d->channels) known.push_back(n);
      });
      for (int c : known)
        out +=
            command({"GET", std::to_string(c), "BATT_RUN_TIME"}) + command({"GET", std::to_string(c), "TX_BATT_MINS"});
      last_rx_poll = now;
    }
    // Everything due in this pass goes out as one write. A failure throws, and run() then handles
    // it as a lost connection.
    if (!out.empty() && !send(out)) throw std::system_error(EPIPE, std::generic_category(), "send");

    const auto r = sock->recv_some(chunk, 4096, t.recv_timeout);
    now = core::mono_seconds();
    if (r == TcpSocket::Read::timeout) {
      // last_rx moves only when data arrives, so repeated timeouts add up. With the defaults the
      // session ends between 10 and roughly 10.8 s after the last data.
      if (now - last_rx > t.silence_limit) {
        silent_last_ = true;
        std::cout << "[ShureConn] Nothing received for " << t.silence_limit << " s from " << ip_ << ", reconnecting"
                  << std::endl;
        return;
      }
      continue;
    }
    if (r == TcpSocket::Read::closed) {
      // Logged only while running, because stop() also closes the stream by shutting the socket
      // down.
      if (running()) std::cout << "[ShureConn] Socket closed by remote host " << ip_ << std::endl;
      return;
    }
    if (r == TcpSocket::Read::error) throw std::system_error(ECONNRESET, std::generic_category(), "recv");
    last_rx = now;
    // Checked before parsing, so the chunk that exceeds the allowance never reaches the table.
    if (!flood.take(chunk.size(), now)) {
      flooded_ = true;
      std::cout << "[ShureConn] " << ip_ << " sends more than " << (core::PEER_BYTES_PER_S >> 10)
                << " KB/s: dropped for " << t.flood_hold << " s" << std::endl;
      return;
    }
    // Any received bytes count as the awaited answer, even if they do not yet complete a message.
    if (awaiting_first) {
      awaiting_first = false;
      client_->table_.with([&](ShureClient::Rows& rows) {
        if (ShureDevice* d = rows.find(ip_)) d->online = true;
      });
    }
    client_->handle_messages(ip_, parse_stream(buffer, chunk));
  }
}

// ---------------------------------------------------------------- the client

ShureClient::ShureClient(std::vector<std::string> ips_configured, ShureOptions opts)
    : ips_configured_(std::move(ips_configured)), opts_(std::move(opts)) {
  // Each member is filled in separately, so a caller can replace one and keep the host's own for
  // the rest. Loading the cache here gives the first poll pass addresses to connect to before any
  // scan has finished.
  const NetEnv real = real_net_env();
  if (!opts_.net.local_ifaces) opts_.net.local_ifaces = real.local_ifaces;
  if (!opts_.net.host_name_addrs) opts_.net.host_name_addrs = real.host_name_addrs;
  if (!opts_.net.route_source) opts_.net.route_source = real.route_source;
  if (!opts_.net.env) opts_.net.env = real.env;
  load_cache();
}

ShureClient::~ShureClient() = default;

// Returns the existing row or a new one, and sets the address only on a new one. The reference
// points into the locked table and must not be kept beyond the with() call.
ShureDevice& ShureClient::add(Rows& rows, const std::string& ip) {
  auto [d, fresh] = rows.add_new(ip);
  if (fresh) d.ip = ip;
  return d;
}

DeviceRecord ShureClient::record(const std::string& ip, ShureDevice& d, const std::vector<std::string>* only) {
  // Building a record also changes the table: a charger's channels above its bay count are erased.
  // With num_bays at 4, channels 5 and up go. This is why d is not const.
  if (device_class(d.model) == DeviceClass::charger)
    for (auto it = d.channels.begin(); it != d.channels.end();)
      it = it->first > d.num_bays ? d.channels.erase(it) : std::next(it);
  DeviceRecord out;
  out.ip = d.ip.empty() ? ip : d.ip;
  out.model = d.model.empty() ? "Shure Receiver" : d.model;
  out.device_id = d.device_id.empty() ? "Shure Receiver" : d.device_id;
  out.cid = d.cid;
  out.online = d.online;
  if (!only) {
    out.channels.reserve(d.channels.size());
    for (const auto& [n, c] : d.channels) out.channels.emplace_back(std::to_string(n), c.rec);
  } else {
    for (const auto& chn : *only) {
      // The text must be exactly how the number prints, so "1" is accepted while "01", "1x" and an
      // empty string are skipped. The reply's keys therefore match those of get_status().
      int n = 0;
      const auto [end, ec] = std::from_chars(chn.data(), chn.data() + chn.size(), n);
      if (ec != std::errc() || end != chn.data() + chn.size() || std::to_string(n) != chn) continue;
      const auto c = d.channels.find(n);
      if (c == d.channels.end()) continue;
      // A pick may name a channel twice: the later copy wins, in the first one's place.
      auto same = std::find_if(out.channels.begin(), out.channels.end(), [&](const auto& e) { return e.first == chn; });
      if (same != out.channels.end())
        same->second = c->second.rec;
      else
        out.channels.emplace_back(chn, c->second.rec);
    }
  }
  return out;
}

StatusMap ShureClient::get_status() {
  // Copied under the lock, written as JSON after it.
  std::vector<std::pair<std::string, DeviceRecord>> devs;
  table_.with([&](Rows& rows) {
    devs.reserve(rows.size());
    rows.each([&](const std::string& ip, ShureDevice& d) { devs.emplace_back(ip, record(ip, d, nullptr)); });
  });
  StatusMap out = Json::object();
  // Appends straight to the vector beneath the ordered object, skipping the search for an existing
  // key that a normal insert makes. This is sound only because the table holds each address once.
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(devs.size());
  for (const auto& [ip, dev] : devs) members.emplace_back(ip, to_json(dev, SHURE_FIELDS));
  return out;
}

StatusMap ShureClient::get_channels(const ChannelPick& pick) {
  std::vector<std::pair<std::string, DeviceRecord>> devs;
  table_.with([&](Rows& rows) {
    rows.each([&](const std::string& ip, ShureDevice& d) {
      // Units come out in table order, not in the order of the pick, and picked addresses that are
      // not in the table are left out without an error.
      if (auto want = pick.find(ip); want != pick.end()) devs.emplace_back(ip, record(ip, d, &want->second));
    });
  });
  StatusMap out = Json::object();
  for (const auto& [ip, dev] : devs) out[ip] = to_json(dev, SHURE_FIELDS);
  return out;
}

MeterMap ShureClient::get_meters() {
  MeterMap out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  table_.with([&](Rows& rows) {
    members.reserve(rows.size());
    rows.each([&](const std::string& ip, ShureDevice& d) {
      Json chans = Json::object();
      const bool charger = device_class(d.model) == DeviceClass::charger;
      for (const auto& [n, c] : d.channels) {
        if (charger && n > d.num_bays) continue;  // record() drops these bays
        // A channel with a null meter row is omitted, but its unit still appears, with an empty
        // object when no channel has one.
        if (Json row = meter_row(c.rec); !row.is_null()) chans[std::to_string(n)] = std::move(row);
      }
      members.emplace_back(ip, std::move(chans));
    });
  });
  return out;
}

std::size_t ShureClient::device_count() {
  return table_.with([](Rows& rows) { return rows.size(); });
}

void ShureClient::handle_message(const std::string& ip, std::string_view msg) {
  handle_messages(ip, {std::string(msg)});
}

// All messages of a batch share one timestamp. A batch for an address without a row is discarded,
// so a late reply cannot bring back a removed unit.
void ShureClient::handle_messages(const std::string& ip, const std::vector<std::string>& msgs) {
  if (msgs.empty()) return;
  const double now = core::mono_seconds();
  table_.with([&](Rows& rows) {
    ShureDevice* d = rows.find(ip);
    if (!d) return;
    for (const auto& msg : msgs) {
      // Caught per message, so one that cannot be handled does not cost the rest of the batch.
      try {
        shure::handle_message(*d, msg, now);
      } catch (...) {
        dbg("shure message");
      }
    }
  });
}

void ShureClient::_publish(const FoundUnit& info) {
  if (info.ip.empty()) return;
  const bool dropped = table_.with([&](Rows& rows) {
    // An address already recorded as hidden is ignored whatever model it reports this time.
    if (rows.extra.hidden_ips.count(info.ip)) return false;
    if (is_hidden_model(info.model)) {
      rows.extra.hidden_ips.insert(info.ip);
      return rows.erase(info.ip);
    } else if (ShureDevice* d = rows.find(info.ip)) {
      // A generic model name never replaces a specific one, while a generic one gives way to any
      // name that is not empty. This keeps a vague later answer from undoing a precise earlier
      // one.
      if (!is_generic_model(info.model) || is_generic_model(d->model))
        if (!info.model.empty()) d->model = info.model;
      if (!info.device_id.empty() && info.device_id != "Shure Receiver" && info.device_id != "Shure Device")
        d->device_id = info.device_id;
      if (!info.cid.empty()) d->cid = info.cid;
      // A locked bay count is authoritative: it overwrites the stored one and from then on blocks
      // unlocked counts. An unlocked count is taken only with a specific model name.
      if (info.num_bays_locked) {
        if (info.num_bays) d->num_bays = *info.num_bays;
        d->num_bays_locked = true;
      } else if (info.num_bays && !d->num_bays_locked && !is_generic_model(info.model)) {
        d->num_bays = *info.num_bays;
      }
      d->discovered = true;
    } else {
      ShureDevice& n = add(rows, info.ip);
      n.model = info.model.empty() ? "Shure Receiver" : info.model;
      n.device_id = info.device_id.empty() ? "Shure Receiver" : info.device_id;
      n.cid = info.cid;
      n.num_bays = info.num_bays.value_or(8);
      n.num_bays_locked = info.num_bays_locked;
      n.discovered = true;
    }
    return false;
  });
  // Runs after the table lock is released, since it takes the connection map's lock and then stops
  // the connection.
  if (dropped) drop_connection(info.ip);
}

// Catches rows whose stored model is a hidden one, however it got there. Recording the address as
// well stops _publish() from adding the unit again. The caller must hold the table lock and drop
// the returned addresses' connections afterwards.
std::vector<std::string> ShureClient::take_hidden(Rows& rows) {
  std::vector<std::string> gone;
  rows.erase_if([&](const std::string& ip, const ShureDevice& d) {
    if (!is_hidden_model(d.model)) return false;
    rows.extra.hidden_ips.insert(ip);
    gone.push_back(ip);
    return true;
  });
  return gone;
}

// The entry leaves the map under the lock, but stop() is called outside it, because it can wait
// for a write in progress on that socket and would hold up every other lookup.
void ShureClient::drop_connection(const std::string& ip) {
  std::shared_ptr<ShureDeviceConn> c;
  {
    MutexLock hold(connections_mutex);
    if (auto it = connections.find(ip); it != connections.end()) {
      c = it->second;
      connections.erase(it);
    }
  }
  if (c) c->stop();
}

// The returned pointer stays valid even if the entry is removed meanwhile; a send on it then fails
// once its socket is gone.
std::shared_ptr<ShureDeviceConn> ShureClient::connection(const std::string& ip) {
  MutexLock hold(connections_mutex);
  auto it = connections.find(ip);
  return it == connections.end() ? nullptr : it->second;
}

bool ShureClient::hidden(const std::string& ip) {
  return table_.with([&](const Rows& rows) { return rows.extra.hidden_ips.count(ip) > 0; });
}

void ShureClient::poll_once() {
  std::vector<std::string> ips, gone;
  table_.with([&](Rows& rows) {
    gone = take_hidden(rows);
    ips = rows.order();
  });
  for (const auto& ip : gone) drop_connection(ip);
  if (!opts_.connect) return;
  for (const auto& ip : ips) {
    std::shared_ptr<ShureDeviceConn> fresh, old;
    {
      MutexLock hold(connections_mutex);
      // Indexing creates an empty slot for a new address, which is filled before the lock is
      // released, so other threads never find a null entry.
      auto& slot = connections[ip];
      if (slot && slot->alive()) continue;
      old = slot;
      fresh = slot = std::make_shared<ShureDeviceConn>(shared_from_this(), ip);
    }
    if (old) old->stop();
    fresh->start();
  }
}

// The loop is tied to its own generation, so one left over from an earlier run ends even if
// polling has been started again.
void ShureClient::_poll_loop(unsigned gen) {
  while (run_.live(gen)) {
    try {
      poll_once();
    } catch (...) {
      dbg("shure poll");
    }
    if (!run_.pause(opts_.timings.poll_period, gen)) break;
  }
}

void ShureClient::start_polling() {
  const auto started = run_.start();
  if (!started) return;
  const unsigned gen = *started;
  stop_scans_ = false;
  // Connections of an earlier run have ended runs of their own and cannot be reused. They are
  // cleared here so that the first poll pass creates new ones.
  std::vector<std::shared_ptr<ShureDeviceConn>> old;
  {
    MutexLock hold(connections_mutex);
    for (auto& [ip, c] : connections) old.push_back(c);
    connections.clear();
  }
  for (auto& c : old) c->stop();
  auto self = shared_from_this();
  run_.spawn("shure-poll", [self, gen] { self->_poll_loop(gen); });
  if (opts_.discovery) run_.spawn("shure-scan", [self, gen] { self->_periodic_scan_loop(gen); });
}

// The run ends first, which turns polling() false, so connection threads leave their loops instead
// of retrying once their sockets are shut down.
void ShureClient::stop_polling() {
  stop_scans_ = true;
  run_.stop();
  std::vector<std::shared_ptr<ShureDeviceConn>> conns;
  {
    MutexLock hold(connections_mutex);
    for (auto& [ip, c] : connections) conns.push_back(c);
    connections.clear();
  }
  for (auto& c : conns) c->stop();
  // A scan in its sweep ends after the batch and its probe within half a second; at most a
  // second for every thread to leave.
  if (!run_.inside()) run_.wait_idle(1.0);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> ch) {
  return identify(ip, ch, opts_.timings.identify_seconds);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> ch, double seconds) {
  auto conn = connection(ip);
  if (!conn) return false;
  std::vector<int> list;
  // Channel 2 gives commands for 2 and 0; no channel, or channel 0, gives commands for 0 alone.
  if (ch && *ch != 0)
    list = {*ch, 0};
  else
    list = {0};
  std::string on, off;
  for (int c : list) {
    on += command({"SET", std::to_string(c), "FLASH", "ON"});
    off += command({"SET", std::to_string(c), "FLASH", "OFF"});
  }
  if (!conn->send(on)) return false;
  // On the client's run: a stop ends the flash early and waits for this thread with the others.
  const unsigned gen = run_.generation();
  run_.spawn("shure-identify", [self = shared_from_this(), conn, off, seconds, gen] {
    // The result of the pause is ignored on purpose: the off command is attempted after the full
    // time and also when a stop cuts the wait short.
    self->run_.pause(seconds, gen);
    conn->send(off);
  });
  return true;
}

// True means the command was written to the socket, not that the unit took the name. The table is
// left alone here.
bool ShureClient::set_channel_name(const std::string& ip, int ch, const std::string& name) {
  std::string model;
  const bool known = table_.with([&](const Rows& rows) {
    const ShureDevice* d = rows.find(ip);
    if (!d || ch < 1 || !d->channels.count(ch)) return false;
    model = d->model;
    return true;
  });
  if (!known) return false;
  auto conn = connection(ip);
  if (!conn) return false;
  if (contains(upper(model), "SBC") || is_hidden_model(model)) return false;
  const std::string cleaned = clean_channel_name(model, name);
  if (cleaned.empty()) return false;
  return conn->send(name_command(model, ch, cleaned));
}

Backend::FreqWrite ShureClient::set_frequency(const std::string& ip, int ch, long long hz) {
  std::size_t digits = 0;
  const bool known = table_.with([&](const Rows& rows) {
    const ShureDevice* d = rows.find(ip);
    // Checking that the channel exists also protects the at() below, which would throw for a
    // missing one.
    if (!d || ch < 1 || !d->channels.count(ch)) return false;
    digits = d->channels.at(ch).freq_digits;
    return true;
  });
  if (!known) return FreqWrite::failed;
  const auto cmd = frequency_command(ch, hz, digits);
  if (!cmd) return FreqWrite::failed;
  auto conn = connection(ip);
  if (!conn) return FreqWrite::failed;
  return conn->send(*cmd) ? FreqWrite::sent : FreqWrite::failed;
}

// A unit is kept if it or any of its channels is online. The cache is rewritten only when
// something was removed, so that the next start does not load those units again; save_cache()
// locks the table itself and so runs after with() has returned.
std::optional<int> ShureClient::purge_offline() {
  const int removed = table_.with([](Rows& rows) {
    return static_cast<int>(rows.erase_if([](const std::string&, const ShureDevice& d) {
      bool on = d.online;
      for (const auto& [n, c] : d.channels) on = on || c.rec.is_online();
      return !on;
    }));
  });
  if (removed > 0) save_cache();
  return removed;
}

std::vector<std::string> ShureClient::swept() const {
  return table_.with([](const Rows& rows) { return rows.extra.swept; });
}

// ---------------------------------------------------------------- the cache of known units

void ShureClient::load_cache() {
  const auto path = core::data_path(opts_.cache_name);
  std::vector<std::string> loaded;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = Json::parse(text.str());
    struct Entry {
      std::string ip, model, id;
      int bays;
      bool locked;
    };
    // Everything is parsed into this list before the table is touched, so a file that fails
    // halfway adds no units at all. An array holds bare addresses, which get default values; an
    // object maps each address to its details.
    std::vector<Entry> entries;
    if (doc.is_array()) {
      for (const auto& v : doc)
        if (v.is_string() && allowed(v.get<std::string>()) && !prefix24(v.get<std::string>()).empty())
          entries.push_back({v.get<std::string>(), "Shure Receiver (Cached)", "Shure Receiver", 8, false});
    } else if (doc.is_object()) {
      for (const auto& [ip, v] : doc.items()) {
        if (!allowed(ip) || prefix24(ip).empty()) continue;
        const Json e = v.is_object() ? v : Json::object();
        const std::string model = settings::get_string(e, "model", "Shure Receiver (Cached)");
        if (model == "Shure Device" || is_hidden_model(model) || !_looks_shure(model)) continue;
        // The range is checked on the double before the cast, since converting one that does not
        // fit an int is undefined. 0 or anything above MAX_CHANNEL becomes 8, and 2.9 becomes 2.
        const double bays = settings::get_number(e, "num_bays", 8);
        entries.push_back({ip, clean_reply_text(model),
                           clean_reply_text(settings::get_string(e, "device_id", "Shure Receiver")),
                           bays >= 1 && bays <= MAX_CHANNEL ? static_cast<int>(bays) : 8,
                           settings::get_bool(e, "num_bays_locked", false)});
      }
    } else {
      throw std::runtime_error("not an object or an array");
    }
    table_.with([&](Rows& rows) {
      for (const auto& e : entries) {
        // A row already in the table wins over its cached copy.
        if (rows.contains(e.ip)) continue;
        ShureDevice& d = add(rows, e.ip);
        d.model = e.model;
        d.device_id = e.id;
        d.num_bays = e.bays;
        d.num_bays_locked = e.locked;
        loaded.push_back(e.ip);
      }
    });
    std::cout << "[ShureClient] Loaded cached IPs from " << path.string() << ":";
    for (const auto& ip : loaded) std::cout << " " << ip;
    std::cout << std::endl;
  } catch (const std::exception& e) {
    std::cout << "[ShureClient] Error loading IP cache: " << log_safe(e.what()) << std::endl;
  }
}

// The JSON is built under the table lock and written to disk after it, so slow storage does not
// hold up the connection threads. Offline units are saved too. A failed write is logged and not
// passed on to the caller.
void ShureClient::save_cache() {
  Json out = Json::object();
  table_.with([&](const Rows& rows) {
    rows.each([&](const std::string& ip, const ShureDevice& d) {
      if (!allowed(ip)) return;
      out[ip] = Json{{"model", d.model.empty() ? "Shure Receiver (Cached)" : d.model},
                     {"device_id", d.device_id.empty() ? "Shure Receiver" : d.device_id},
                     {"num_bays", d.num_bays},
                     {"num_bays_locked", d.num_bays_locked}};
    });
  });
  try {
    settings::save(opts_.cache_name, out);
    std::cout << "[ShureClient] Saved discovered IPs to cache:";
    for (const auto& [ip, v] : out.items()) std::cout << " " << ip;
    std::cout << std::endl;
  } catch (const std::exception& e) {
    std::cout << "[ShureClient] Error saving IP cache: " << e.what() << std::endl;
  }
}

}  // namespace tess::backends::shure
