// The discovery scans of the Shure backend: the paced TCP sweep, the SLP multicast probe,
// the found map of one scan and the cadence between scans.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "backends/shure/shure_client.h"
#include "backends/text_util.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/thread_annotations.h"
#include "platform/run.h"
#include "platform/udp_socket.h"

namespace tess::backends::shure {
namespace {

// The match is exact, so "ULXD4D" is a real model while "ULXD4" is not. record_found lets any
// later answer replace an entry whose model matches here.
bool placeholder_model(const std::string& m) {
  return m == "ULXD4" || m == "Shure Receiver" || m == "Shure Device" || m == "Shure Receiver (Auto)";
}

// Keeps log lines short: 20 items print the first 16 and ", ...", exactly 16 print without it.
std::string joined(const std::vector<std::string>& items, size_t show = 16) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < show; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > show) out += ", ...";
  return out;
}

// Workers started on a run (named, and counted there) that one caller waits for together.
class Crew {
 public:
  explicit Crew(platform::Run& run) : run_(run), left_(std::make_shared<Left>()) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Leaving the scope is the join, also by exception, so workers may refer to locals declared
  // before the crew.
  ~Crew() { wait(); }

  void add(const char* name, std::function<void()> fn) {
    {
      // Counted before the spawn: a worker that finished at once would otherwise take the unsigned
      // count below zero, and wait() could return before it had started.
      MutexLock hold(left_->mutex);
      ++left_->count;
    }
    try {
      // The worker shares ownership of the counter. wait() may return as soon as the count is
      // zero, while the last worker has yet to call notify_all, and by then the Crew may be gone.
      run_.spawn(name, [left = left_, fn = std::move(fn)] {
        struct Done {
          Left& left;
          // A destructor counts the worker out even when fn throws; otherwise wait() would block
          // forever.
          ~Done() { left.leave(); }
        } done{*left};
        fn();
      });
    } catch (...) {
      // No worker exists to count itself out, so the count is taken back here before the error
      // goes on.
      left_->leave();
      throw;
    }
  }
  void wait() {
    std::unique_lock<std::mutex> hold(left_->mutex.native());
    left_->gone.wait(hold, [this]() NO_THREAD_SAFETY_ANALYSIS { return left_->count == 0; });
  }

 private:
  struct Left {
    Mutex mutex;
    std::condition_variable gone;
    std::size_t count GUARDED_BY(mutex) = 0;
    void leave() {
      {
        MutexLock hold(mutex);
        --count;
      }
      gone.notify_all();
    }
  };
  platform::Run& run_;
  std::shared_ptr<Left> left_;
};

// Runs fn over items on run, at most `width` at a time.
void in_batches(platform::Run& run, const std::vector<std::string>& items, size_t width,
                const std::function<void(const std::string&)>& fn, const std::function<bool()>& go_on, double pause_s) {
  // Each batch ends completely before the next starts: 25 items at width 10 run as 10, 10 and 5,
  // and one slow item holds up its batch. width must be at least 1, or the loop never advances.
  for (size_t at = 0; at < items.size(); at += width) {
    // Asked between batches only; a batch already started runs to its end.
    if (!go_on()) return;
    {
      Crew batch(run);
      for (size_t i = at; i < items.size() && i < at + width; ++i)
        batch.add("shure-sweep", [fn, ip = items[i]] {
          try {
            fn(ip);
          } catch (...) {
            // An item that throws costs only itself; the rest of its batch and the later ones
            // still run.
            dbg("shure sweep worker");
          }
        });
    }
    if (pause_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
  }
}

// Takes dotted IPv4 text only, no host names. The exception is a std::exception, which the probe's
// handlers catch.
in_addr addr_of(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::invalid_argument("bad address " + ip);
  return a;
}

}  // namespace

// Sends three GETs in one write and parses what the first read returns, at most 2048 bytes.
// Connect and read each get the whole timeout, so a host that accepts but stays silent can cost
// about twice that. Failures of any kind come back as nullopt.
std::optional<FoundUnit> ShureClient::check_ip(const std::string& ip) {
  const double t = opts_.timings.check_timeout;
  try {
    TcpSocket s = TcpSocket::connect(ip, opts_.port, t);
    if (!s.send_all(command({"GET", "DEVICE_NAME"}) + command({"GET", "DEVICE_ID"}) + command({"GET", "MODEL"})))
      return std::nullopt;
    std::string reply;
    if (s.recv_some(reply, 2048, t) != TcpSocket::Read::data) return std::nullopt;
    return parse_identity_reply(ip, reply);
  } catch (...) {
    dbg("shure check_ip");
    return std::nullopt;
  }
}

// Merges one sighting into the scan's found map, which the sweep and the SLP probe fill at the
// same time, then publishes the merged entry rather than the raw sighting.
void ShureClient::record_found(const FoundUnit& u, bool from_slp) {
  const FoundUnit entry = table_.with([&](Rows& rows) {
    auto& found = rows.extra.found;
    auto it = found.find(u.ip);
    if (it == found.end()) {
      found[u.ip] = u;
      // Noted on the first sighting only, so the order has no duplicates and each address in it
      // has an entry in found.
      rows.extra.found_order.push_back(u.ip);
    } else {
      const std::string nm = upper(u.model);
      const bool charger = nm.find("SBC") != std::string::npos || nm.find("SBRC") != std::string::npos ||
                           nm.find("CHARGER") != std::string::npos;
      // A placeholder gives way to any later answer, and SLP also wins for chargers. Otherwise the
      // first entry stays and SLP only fills an empty cid: "ULXD4D" from the sweep survives an SLP
      // "ULXD4" but gains its component ID.
      if (placeholder_model(it->second.model) || (from_slp && charger))
        it->second = u;
      else if (from_slp && !u.cid.empty() && it->second.cid.empty())
        it->second.cid = u.cid;
    }
    return found[u.ip];
  });
  _publish(entry);
}

// Sets the bay count from the model and device ID first, because record_found may store the unit
// whole. Addresses that allowed() refuses are dropped before they reach the found map.
void ShureClient::accept_slp(FoundUnit unit) {
  const Bays b = slp_num_bays(unit.model, unit.device_id);
  unit.num_bays = b.count;
  unit.num_bays_locked = b.locked;
  if (!allowed(unit.ip)) return;
  record_found(unit, true);
  std::cout << "[ShureClient] Discovered Shure device via SLP: " << unit.ip << " " << log_safe(unit.model) << " "
            << log_safe(unit.device_id) << std::endl;
}

// Checks ten addresses at a time on the control port, through the check_ip hook when one is set.
// The workers hold a shared pointer, so the client outlives them.
void ShureClient::scan_sweep(const std::vector<std::string>& addrs) {
  auto self = shared_from_this();
  in_batches(
      scan_run_, addrs, 10,
      [self](const std::string& ip) {
        auto u = self->opts_.scan.check_ip ? self->opts_.scan.check_ip(ip) : self->check_ip(ip);
        if (!u) return;
        // The address that was asked becomes the key in the found map, whatever the check put
        // there.
        u->ip = ip;
        self->record_found(*u, false);
        std::cout << "[ShureClient] Found Shure device at " << ip << " (" << log_safe(u->model) << " | "
                  << log_safe(u->device_id) << ")" << std::endl;
      },
      [self] { return !self->stop_scans_.load(); }, opts_.timings.sweep_pause);
}

// Runs one whole scan: empties the found map, picks the addresses, runs SLP probe and sweep side
// by side, then publishes what was found once more and saves the cache.
void ShureClient::scan_subnet() {
  // Test and set in one step: of two callers arriving together, one scans and the other returns at
  // once.
  if (scanning_.exchange(true)) return;
  struct Finish {
    std::atomic<bool>& flag;
    ~Finish() { flag = false; }
  } finish{scanning_};
  table_.with([](Rows& rows) {
    rows.extra.found.clear();
    rows.extra.found_order.clear();
  });
  std::vector<std::string> addrs;
  if (!ips_configured_.empty()) {
    for (auto& a : parse_ip_ranges(ips_configured_))
      if (allowed(a)) addrs.push_back(a);
    std::cout << "[ShureClient] Configured IPs to scan: " << addrs.size() << " [" << log_safe(joined(addrs)) << "]"
              << std::endl;
    table_.with([&](Rows& rows) {
      for (const auto& e : ips_configured_) {
        const std::string ip = trim(e);
        if (ip.find('-') != std::string::npos || ip.find('/') != std::string::npos || !allowed(ip) ||
            prefix24(ip).empty())
          continue;
        // A row that already exists keeps what is known about it.
        if (rows.contains(ip)) continue;
        ShureDevice& d = add(rows, ip);
        d.model = "Shure Receiver (Configured)";
        d.device_id = "Shure Receiver";
        d.online = false;
      }
    });
  } else {
    const std::vector<std::string> local = _detect_local_subnets(opts_.net);
    const std::vector<std::string> known = table_.with([](const Rows& rows) { return rows.order(); });
    const std::vector<std::string> plan = _sweep_subnets(local, known);
    // something_missing compares the known rows with this plan to tell whether their subnets were
    // covered.
    table_.with([&](Rows& rows) {
      rows.extra.swept = plan;
      rows.extra.swept_once = true;
    });
    addrs = sweep_addresses(plan);
    std::cout << "[ShureClient] Dynamic local subnets to scan: " << plan.size() << " [" << joined(plan) << "]"
              << std::endl;
  }
  std::cout << "[ShureClient] Starting scan on port 2202 and multicast SLP..." << std::endl;
  auto self = shared_from_this();
  {
    // The crew's destructor at the end of this block waits for the probe while the sweep runs on
    // the calling thread, so both have finished before the results are read below.
    Crew probe(scan_run_);
    probe.add("shure-slp", [self] {
      try {
        if (self->opts_.scan.mcast_probe)
          self->opts_.scan.mcast_probe();
        else
          self->run_mcast_probe();
      } catch (...) {
        // A failed probe must not cost the sweep its results.
        dbg("shure mcast probe");
      }
    });
    scan_sweep(addrs);
  }

  std::vector<FoundUnit> again;
  table_.with([&](Rows& rows) {
    // Every row starts again as undiscovered before the found units are published, so a device
    // from an earlier scan does not count as seen in this one.
    rows.each([](const std::string&, ShureDevice& d) { d.discovered = false; });
    for (const auto& ip : rows.extra.found_order) again.push_back(rows.extra.found.at(ip));
  });
  for (const auto& u : again) _publish(u);
  const std::vector<std::string> active = table_.with([](const Rows& rows) { return rows.order(); });
  scanning_ = false;
  std::cout << "[ShureClient] Scan completed. Active devices: " << joined(active, 256) << std::endl;
  save_cache();
}

// True when there are no rows, when a row was not discovered, or, without configured addresses,
// when an allowed row lies in a subnet the last plan left out.
bool ShureClient::something_missing() {
  return table_.with([&](const Rows& rows) {
    if (rows.empty()) return true;
    bool missing = false;
    rows.each([&](const std::string&, const ShureDevice& d) { missing = missing || !d.discovered; });
    if (missing) return true;
    if (ips_configured_.empty()) {
      const auto& swept = rows.extra.swept;
      for (const auto& ip : rows.order()) {
        // Skipped, or an address the filter refuses could keep the answer true on its account.
        if (!allowed(ip)) continue;
        const std::string p = prefix24(ip);
        if (!rows.extra.swept_once || std::find(swept.begin(), swept.end(), p) == swept.end()) return true;
      }
    }
    return false;
  });
}

// Waits, scans and waits again until a pause or the live check fails for this generation. An error
// in one scan is logged and the loop goes on.
void ShureClient::_periodic_scan_loop(unsigned gen) {
  if (!run_.pause(opts_.timings.first_scan_delay, gen)) return;
  int missing_count = 0;
  while (run_.live(gen)) {
    try {
      scan_subnet();
    } catch (const std::exception& e) {
      std::cout << "[ShureClient] Error in periodic scan: " << log_safe(e.what()) << std::endl;
    }
    // The count is declared outside the loop so that it can carry from one scan to the next.
    const double wait = next_scan_wait(something_missing(), missing_count);
    if (!run_.pause(wait, gen)) return;
  }
}

// Fills in the units in bare in place, listening for half the probe time. Responders that stay
// silent keep what they had, and the caller accepts them all the same.
void ShureClient::ask_attributes(int fd, std::map<std::string, SlpAnswer>& bare) {
  // A standard agent's Service Reply carries only the URL: the model, name and component ID
  // come from an Attribute Request to the responder itself.
  if (bare.empty()) return;
  std::map<uint16_t, std::string> asked;  // transaction ID -> responder
  uint16_t xid = 100;
  for (auto& [ip, a] : bare) {
    // Each responder gets its own ID, the first being 101. With the caller's limit of 256 entries
    // the last is 356, so the 16-bit counter cannot wrap.
    const std::string req = slp_attr_request(a.url, ++xid);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SLP_PORT);
    to.sin_addr = addr_of(ip);
    // Only requests that went out are awaited; a failed send would otherwise hold the loop until
    // the deadline.
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) asked[xid] = ip;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts_.timings.probe_listen / 2);
  char buf[SLP_DATAGRAM_MAX];
  while (!asked.empty() && std::chrono::steady_clock::now() < until) {
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The transaction ID sits in bytes 10 and 11, so a shorter datagram cannot hold one. A receive
    // timeout returns -1 and also lands here.
    if (n < 12) continue;
    const std::string_view d(buf, static_cast<size_t>(n));
    const uint16_t id =
        static_cast<uint16_t>((static_cast<unsigned char>(d[10]) << 8) | static_cast<unsigned char>(d[11]));
    auto it = asked.find(id);
    // The answer must come from the host that was asked under this ID; anyone else's is ignored
    // and the wait goes on.
    if (it == asked.end() || from.sin_addr.s_addr != addr_of(it->second).s_addr) continue;
    if (auto attrs = slp_attr_reply(d, id)) {
      FoundUnit& u = bare[it->second].unit;
      if (read_slp_attributes(*attrs, u))
        std::cout << "[ShureClient] SLP attributes of " << it->second << ": " << log_safe(u.model) << " "
                  << log_safe(u.device_id) << std::endl;
    }
    // One matching answer settles a responder, readable or not, and the loop ends early once all
    // are settled.
    asked.erase(it);
  }
}

// Joins the SLP group, sends two requests on each interface and sorts the answers: complete ones
// are accepted at once, URL-only ones wait for their attributes, doubtful ones for a connection
// test. If the socket work fails, whatever was collected is still processed.
void ShureClient::run_mcast_probe() {
  std::vector<std::string> locals;
  std::set<std::string> local_set;
  std::map<std::string, FoundUnit> deferred;
  std::vector<std::string> deferred_order;
  std::map<std::string, SlpAnswer> bare;  // answers that carry only a URL
  try {
    platform::UdpSocket sock("", SLP_PORT, true);

    auto add_local = [&](const std::string& ip) {
      // The two address sources can overlap, so repeats are dropped here along with loopback,
      // refused and malformed addresses.
      if (ip.rfind("127.", 0) == 0 || !allowed(ip) || prefix24(ip).empty() || local_set.count(ip)) return;
      local_set.insert(ip);
      locals.push_back(ip);
    };
    for (const auto& a : opts_.net.local_ifaces()) add_local(a.ip);
    for (const auto& ip : opts_.net.host_name_addrs()) add_local(ip);

    const in_addr group = addr_of(SLP_GROUP);
    for (const auto& ip : locals) {
      ip_mreq m{};
      m.imr_multiaddr = group;
      m.imr_interface = addr_of(ip);
      if (::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        try {
          // Thrown and caught on the spot so that dbg runs inside a handler, as it does elsewhere.
          // The other interfaces are still joined.
          throw std::system_error(errno, std::generic_category(), "join " + ip);
        } catch (...) {
          dbg("shure mcast join");
        }
      }
    }
    const std::string shure_req = slp_request("service:shure"), da_req = slp_request("service:directory-agent");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SLP_PORT);
    to.sin_addr = group;
    for (const auto& ip : locals) {
      try {
        const in_addr via = addr_of(ip);
        // Picks the interface for the sends that follow; without it the system would choose the
        // same one each time round.
        if (::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
          throw std::system_error(errno, std::generic_category(), "multicast interface");
        for (const std::string* req : {&shure_req, &da_req})
          if (::sendto(sock.native_handle(), req->data(), req->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
              0)
            throw std::system_error(errno, std::generic_category(), "sendto");
        std::cout << "[ShureClient] Sent multicast SLP probes on interface " << ip << std::endl;
      } catch (const std::exception& e) {
        std::cout << "[ShureClient] Failed to send probes on interface " << ip << ": " << e.what() << std::endl;
      }
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts_.timings.probe_listen);
    char buf[SLP_DATAGRAM_MAX];
    while (std::chrono::steady_clock::now() < until && !stop_scans_) {
      // Wakes the loop every half second of silence to look at the deadline and the stop flag.
      timeval tv{0, 500000};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock.native_handle(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // Silence or a signal is not the end. Other errors stop the listening but keep the answers
        // so far.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      char sender[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
      SlpAnswer a = handle_datagram(std::string_view(buf, static_cast<size_t>(n)), sender, local_set);
      if (a.kind == SlpAnswer::Kind::accept && !a.url.empty()) {
        // The first answer per address counts, and the limit bounds both the map and the attribute
        // requests sent later.
        if (!bare.count(a.unit.ip) && bare.size() < 256) bare[a.unit.ip] = a;
      } else if (a.kind == SlpAnswer::Kind::accept) {
        accept_slp(a.unit);
      } else if (a.kind == SlpAnswer::Kind::defer && !deferred.count(a.unit.ip)) {
        deferred[a.unit.ip] = a.unit;
        // The map sorts by address text; this list keeps the order of arrival for the checks.
        deferred_order.push_back(a.unit.ip);
      }
    }
    // Has to run inside the try block, while the socket is still open.
    ask_attributes(sock.native_handle(), bare);
  } catch (const std::exception& e) {
    std::cout << "[ShureClient] Multicast scan setup failed: " << log_safe(e.what()) << std::endl;
  }
  for (auto& [ip, a] : bare) accept_slp(a.unit);
  // Other gear answers the probe too; it must prove itself on the control port.
  auto self = shared_from_this();
  in_batches(
      scan_run_, deferred_order, 16,
      [&](const std::string& ip) {
        try {
          // Connecting is the whole test: nothing is sent, and a refusal or timeout throws past
          // accept_slp. deferred can be captured by reference because in_batches joins its workers
          // before returning.
          TcpSocket::connect(ip, self->opts_.port, self->opts_.timings.check_timeout);
          self->accept_slp(deferred.at(ip));
        } catch (...) {
          dbg("shure deferred check");
        }
      },
      [] { return true; }, 0);
}

}  // namespace tess::backends::shure
