#include "backends/device_identity.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "backends/channel_record.h"
#include "backends/text_util.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"

namespace tess::backends::identity {

// The SSC backend's fixed device IDs name no unit either: every SSC v1 receiver reports
// "Sennheiser" and every SSC v2 one "EW-DX", so as identifiers they would hand one receiver's
// labels and history to another that comes online while the first is off.
const std::vector<std::string> GENERIC_IDS = {"",
                                              "Shure Receiver",
                                              "Shure Device",
                                              "Shure Receiver (Auto)",
                                              "Shure Receiver (Cached)",
                                              "Shure Receiver (Configured)",
                                              "Sennheiser",
                                              "EW-DX"};

namespace {

struct Mover {
  std::function<void(const KeyMoves&)> fn;
  bool under_store_lock;
};

struct MacEntry {
  std::optional<std::string> mac;
  double at;
};

// Guards the hooks set at boot and the MAC cache; held only to copy or store.
Mutex IDENTITY_HOOKS_MUTEX;
std::vector<Mover> MOVERS GUARDED_BY(IDENTITY_HOOKS_MUTEX);
std::function<std::vector<std::string>()> HOST_ADDRESSES GUARDED_BY(IDENTITY_HOOKS_MUTEX);
std::function<std::string(const std::string&)> ARP_READER GUARDED_BY(IDENTITY_HOOKS_MUTEX);
std::map<std::string, MacEntry> MAC_CACHE GUARDED_BY(IDENTITY_HOOKS_MUTEX);
// The host's networks, read again after MAC_CACHE_S (the pass asks once per unit).
std::vector<std::string> SUBNETS GUARDED_BY(IDENTITY_HOOKS_MUTEX);
std::optional<double> SUBNETS_AT GUARDED_BY(IDENTITY_HOOKS_MUTEX);

std::string text_of(const Json& dev, const char* key) {
  auto it = dev.find(key);
  return it != dev.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

std::string prefix24(const std::string& ip) {
  static const std::regex v4(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3})\.\d{1,3}$)");
  std::smatch m;
  return std::regex_match(ip, m, v4) ? std::string(m[1]) : std::string();
}

// The host's ARP table: /proc/net/arp on Linux (what `arp -n` prints), the line of ip.
std::string system_arp_text(const std::string& ip) {
  std::ifstream in("/proc/net/arp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == ip) return line;
  }
  return "";
}

}  // namespace

void add_key_mover(std::function<void(const KeyMoves&)> mover, bool under_store_lock) {
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  MOVERS.push_back({std::move(mover), under_store_lock});
}

void set_host_addresses_source(std::function<std::vector<std::string>()> source) {
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  HOST_ADDRESSES = std::move(source);
  SUBNETS_AT.reset();
}

void set_arp_reader_for_tests(std::function<std::string(const std::string&)> reader) {
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  ARP_READER = std::move(reader);
  MAC_CACHE.clear();
}

void reset_for_tests() {
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  MOVERS.clear();
  HOST_ADDRESSES = nullptr;
  ARP_READER = nullptr;
  MAC_CACHE.clear();
  SUBNETS_AT.reset();
}

std::vector<std::string> _host_subnets() {
  std::function<std::vector<std::string>()> source;
  const double now = core::mono_seconds();
  {
    MutexLock hold(IDENTITY_HOOKS_MUTEX);
    if (SUBNETS_AT && now - *SUBNETS_AT < MAC_CACHE_S) return SUBNETS;
    source = HOST_ADDRESSES;
  }
  std::vector<std::string> out;
  if (source)
    for (const auto& ip : source()) {
      const std::string p = prefix24(ip);
      if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  SUBNETS = out;
  SUBNETS_AT = now;
  return out;
}

std::optional<std::string> _mac_from_text(const std::string& text) {
  static const std::regex mac(
      R"(([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2}))");
  std::smatch m;
  if (!std::regex_search(text, m, mac)) return std::nullopt;
  std::string out;
  for (int i = 1; i <= 6; ++i) {
    std::string g = m[i];
    for (char& c : g) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (g.size() == 1) g = "0" + g;
    out += (i > 1 ? ":" : "") + g;
  }
  if (out.size() != 17 || out == "ff:ff:ff:ff:ff:ff" || out == "00:00:00:00:00:00") return std::nullopt;
  return out;
}

std::optional<std::string> _device_mac(const std::string& ip) {
  // Beyond a router every unit would answer with the router's MAC.
  const std::string p = prefix24(ip);
  const auto nets = _host_subnets();
  if (p.empty() || std::find(nets.begin(), nets.end(), p) == nets.end()) return std::nullopt;
  std::function<std::string(const std::string&)> reader;
  const double now = core::mono_seconds();
  {
    MutexLock hold(IDENTITY_HOOKS_MUTEX);
    auto it = MAC_CACHE.find(ip);
    if (it != MAC_CACHE.end() && now - it->second.at < MAC_CACHE_S) return it->second.mac;
    reader = ARP_READER;
  }
  std::optional<std::string> mac;
  try {
    mac = _mac_from_text(reader ? reader(ip) : system_arp_text(ip));
  } catch (...) {
    dbg("arp lookup");
  }
  MutexLock hold(IDENTITY_HOOKS_MUTEX);
  MAC_CACHE[ip] = MacEntry{mac, now};
  return mac;
}

std::optional<std::string> _device_uid(const std::string& ip, const Json& device) {
  if (!device.is_object()) return std::nullopt;
  if (const std::string cid = text_of(device, "cid"); !cid.empty()) return "cid:" + upper(cid);
  if (const std::string sn = text_of(device, "serial"); !sn.empty()) return "sn:" + sn;
  if (auto mac = _device_mac(ip)) return "mac:" + *mac;
  const std::string id = text_of(device, "device_id");
  if (std::find(GENERIC_IDS.begin(), GENERIC_IDS.end(), id) == GENERIC_IDS.end()) return "did:" + id;
  return std::nullopt;
}

namespace {

KeyMoves without_equal(const KeyMoves& moves) {
  KeyMoves real;
  for (const auto& m : moves)
    if (m.first != m.second) real.push_back(m);
  return real;
}

void run_movers(const KeyMoves& moves, bool under_store_lock) {
  std::vector<Mover> movers;
  {
    MutexLock hold(IDENTITY_HOOKS_MUTEX);
    movers = MOVERS;
  }
  for (const auto& m : movers) {
    if (m.under_store_lock != under_store_lock) continue;
    try {
      m.fn(moves);
    } catch (...) {
      dbg("key mover");
    }
  }
}

}  // namespace

void _migrate_batch(const KeyMoves& moves) {
  const KeyMoves real = without_equal(moves);
  if (real.empty()) return;
  {
    RecursiveLock hold(STORE_LOCK);
    run_movers(real, true);
  }
  run_movers(real, false);
}

namespace {

// Where the units that answer now stand against the stored ids: the moves their data needs
// and whether ids changed (it is updated in place).
bool plan_moves(const Json& status, Json& ids, KeyMoves& moves) {
  // Only units that answer take part: the record a unit leaves offline at its old
  // address carries the same identifier and would otherwise block every move.
  std::vector<std::pair<std::string, std::string>> units;  // ip, uid
  std::map<std::string, int> count;
  for (const auto& [ip, dev] : status.items()) {
    if (!dev.is_object() || !_dev_online(dev)) continue;
    if (auto uid = _device_uid(ip, dev)) {
      units.emplace_back(ip, *uid);
      ++count[*uid];
    }
  }
  bool changed = false;
  for (const auto& [ip, uid] : units) {
    if (count[uid] != 1) continue;
    auto it = ids.find(uid);
    const std::string old = it != ids.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (!old.empty() && old != ip) {
      const Json& chans = status[ip].contains("channels") ? status[ip]["channels"] : Json::object();
      if (chans.is_object())
        for (const auto& [chn, ch] : chans.items()) moves.emplace_back(channel_key(old, chn), channel_key(ip, chn));
    }
    if (old != ip) {
      ids[uid] = ip;
      changed = true;
    }
  }
  moves = without_equal(moves);
  return changed;
}

}  // namespace

void reconcile_identity(const Json& status) {
  try {
    if (!status.is_object()) return;
    // Every status build runs this pass: the usual case, nothing moved, is settled from the
    // file (or the write still to be renamed) without STORE_LOCK.
    {
      Json ids = settings::load(IDENTITY_FILE).value_or(Json::object());
      KeyMoves moves;
      if (!plan_moves(status, ids, moves)) return;
    }
    KeyMoves moves;
    {
      RecursiveLock hold(STORE_LOCK);
      Json ids = settings::load(IDENTITY_FILE).value_or(Json::object());
      const bool changed = plan_moves(status, ids, moves);
      if (!moves.empty()) run_movers(moves, true);
      // Units only seen for the first time: a record of the pass's own that no answer
      // promises, so the status build does not wait for its rename.
      if (changed && moves.empty())
        settings::save_unwaited(IDENTITY_FILE, ids);
      else if (changed)
        settings::save(IDENTITY_FILE, ids);
    }
    if (!moves.empty()) run_movers(moves, false);
  } catch (...) {
    dbg("identity pass");
  }
}

}  // namespace tess::backends::identity
