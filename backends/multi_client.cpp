/*
 * Presents several backends as one. Reads merge the backends' parts into a single map, while
 * writes go to a backend whose status lists the address. The list is published as an immutable
 * snapshot that replace_backend() swaps under list_mutex_, so backend calls run without that lock.
 * Failures are mostly caught per backend, so one that throws does not stop the rest from being
 * read, started or stopped.
 */
#include "backends/multi_client.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/log_text.h"

namespace tess::backends {

// Prefers the name in the health entry and uses fixed_name() when there is no entry, no text name
// or an exception.
std::string backend_name(Backend& b) {
  try {
    if (auto h = b.status()) {
      auto it = h->find("name");
      if (it != h->end() && it->is_string()) return it->get<std::string>();
    }
  } catch (...) {
    dbg("backend name");
  }
  return b.fixed_name();
}

// Null clients are dropped here, and replace_backend() adds none, so the loops can dereference
// entries without a check.
MultiClient::MultiClient(List clients) {
  List kept;
  for (auto& c : clients)
    if (c) kept.push_back(std::move(c));
  list_ = std::make_shared<const List>(std::move(kept));
}

// The lock covers just the pointer copy. A published list is not modified; a change publishes a
// new one.
std::shared_ptr<const MultiClient::List> MultiClient::backends() const {
  MutexLock hold(list_mutex_);
  return list_;
}

// Takes the map by value so that picked records can be moved out instead of copied. Unpicked
// addresses and devices that are not objects are left out; a picked device without a channel
// object is kept as it is.
StatusMap pick_channels(StatusMap all, const ChannelPick& pick) {
  StatusMap out = Json::object();
  if (!all.is_object()) return out;
  for (auto& [ip, dev] : all.items()) {
    auto want = pick.find(ip);
    if (want == pick.end() || !dev.is_object()) continue;
    auto chans = dev.find("channels");
    if (chans != dev.end() && chans->is_object()) {
      Json kept = Json::object();
      for (const auto& chn : want->second)
        if (auto c = chans->find(chn); c != chans->end()) kept[chn] = std::move(*c);
      *chans = std::move(kept);
    }
    out[ip] = std::move(dev);
  }
  return out;
}

// Missing fields, null, zero, empty text and empty containers count as false. Text is judged by
// length alone, so "0" and "false" count as true.
bool truthy_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The order is audio, RF, dBm. A missing or non-numeric level becomes 0 but a missing dBm becomes
// null, as 0 would be a real reading: levels 60 and 88 alone give [60, 88, null]. Offline channels
// give null, which meter_rows() leaves out.
Json meter_row(const Json& ch) {
  if (!ch.is_object() || !truthy_field(ch, "online")) return nullptr;
  auto number = [&](const char* key, Json otherwise) {
    auto it = ch.find(key);
    return it != ch.end() && it->is_number() ? *it : otherwise;
  };
  return Json::array({number("audio_level", 0), number("rf_level", 0), number("rf_dbm", nullptr)});
}

MeterMap meter_rows(const StatusMap& all) {
  MeterMap out = Json::object();
  if (!all.is_object()) return out;
  for (const auto& [ip, dev] : all.items()) {
    // The empty entry is made before the checks, so a device without usable channels still
    // appears. The reference is used only within this pass, since adding the next address may move
    // the entries.
    Json& rows = out[ip] = Json::object();
    if (!dev.is_object()) continue;
    auto chans = dev.find("channels");
    if (chans == dev.end() || !chans->is_object()) continue;
    for (const auto& [chn, ch] : chans->items())
      if (Json row = meter_row(ch); !row.is_null()) rows[chn] = std::move(row);
  }
  return out;
}

namespace {

// One status map of every backend's part; a later backend wins a tie on an address.
template <class Part>
StatusMap merged_parts(const MultiClient::List& list, const char* what, Part part_of) {
  StatusMap merged = Json::object();
  for (const auto& b : list) {
    try {
      StatusMap part = part_of(*b);
      if (merged.empty() && part.is_object()) {  // the first part is taken whole, without a search per address
        merged = std::move(part);
        continue;
      }
      // Growing the member list copies every device record in it (const keys): make room first.
      if (part.is_object()) merged.get_ref<Json::object_t&>().reserve(merged.size() + part.size());
      // Replaces the whole device record, so channels reported by two backends for one address are
      // not combined.
      for (auto& [ip, dev] : part.items()) merged[ip] = std::move(dev);
    } catch (...) {
      dbg(what);
    }
  }
  return merged;
}

}  // namespace

StatusMap MultiClient::get_status() {
  return merged_parts(*backends(), "merge", [](Backend& b) { return b.get_status(); });
}

StatusMap MultiClient::get_channels(const ChannelPick& pick) {
  return merged_parts(*backends(), "merge picked", [&](Backend& b) { return b.get_channels(pick); });
}

MeterMap MultiClient::get_meters() {
  return merged_parts(*backends(), "merge meters", [](Backend& b) { return b.get_meters(); });
}

void MultiClient::start_polling() {
  for (const auto& b : *backends()) {
    try {
      b->start_polling();
    } catch (const std::exception& e) {
      std::cout << "[MultiClient] backend start_polling failed: " << log_safe(e.what()) << std::endl;
    }
  }
}

void MultiClient::stop_polling() {
  for (const auto& b : *backends()) {
    try {
      b->stop_polling();
    } catch (...) {
      dbg("stop_polling");
    }
  }
}

// Backends are asked in list order, and the first whose status lists the address gives the answer.
// If one throws, the next is tried; false also means that none listed it.
bool MultiClient::identify(const std::string& ip, std::optional<int> ch) {
  for (const auto& b : *backends()) {
    try {
      if (b->get_status().contains(ip)) return b->identify(ip, ch);
    } catch (...) {
      dbg("identify");
    }
  }
  return false;
}

bool MultiClient::set_channel_name(const std::string& ip, int ch, const std::string& name) {
  for (const auto& b : *backends()) {
    // Checked before the status is read, so backends that cannot write names are passed over
    // without building one.
    if (!b->offers_name_writing()) continue;
    try {
      if (b->get_status().contains(ip)) return b->set_channel_name(ip, ch, name);
    } catch (...) {
      dbg("set_channel_name");
    }
  }
  return false;
}

Backend::FreqWrite MultiClient::set_frequency(const std::string& ip, int ch, long long hz) {
  for (const auto& b : *backends()) {
    try {
      if (b->get_status().contains(ip)) return b->set_frequency(ip, ch, hz);
    } catch (...) {
      dbg("set_frequency");
      // An exception ends the search here, unlike in identify(). The caller can then tell a failed
      // attempt from unsupported, which is also the answer when no backend lists the address.
      return FreqWrite::failed;
    }
  }
  return FreqWrite::unsupported;
}

std::optional<std::string> MultiClient::frequency_refused(const std::string& ip, int ch) {
  for (const auto& b : *backends()) {
    try {
      if (b->get_status().contains(ip)) return b->frequency_refused(ip, ch);
    } catch (...) {
      dbg("frequency_refused");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<Json> MultiClient::backend_status() {
  std::vector<Json> out;
  for (const auto& b : *backends()) {
    try {
      if (auto h = b->status()) {
        out.push_back(std::move(*h));
      } else {
        // Without a health entry the device count stands for both numbers, so 3 devices read as 3
        // connected.
        const auto n = static_cast<int>(b->device_count());
        out.push_back(Json{{"name", b->fixed_name()}, {"configured", true}, {"connected", n}, {"devices", n}});
      }
    } catch (const std::exception& e) {
      std::string err = e.what();
      // Limits the error text to 80 bytes, so a 200-byte message loses its last 120.
      if (err.size() > 80) err.resize(80);
      out.push_back(Json{{"name", b->fixed_name()}, {"error", err}});
    } catch (...) {
      out.push_back(Json{{"name", b->fixed_name()}, {"error", "unknown failure"}});
    }
  }
  return out;
}

// A known name is replaced, or removed if replacement is null; an unknown name appends the
// replacement. The replacement is not started here, and the result is true in each case.
bool MultiClient::replace_backend(const std::string& name, std::shared_ptr<Backend> replacement) {
  // Names come from the backends' health calls, so they are read before the list lock.
  std::shared_ptr<Backend> old;
  for (const auto& b : *backends()) {
    if (backend_name(*b) == name) {
      old = b;
      break;
    }
  }
  {
    MutexLock hold(list_mutex_);
    List next = *list_;
    // Searches again by pointer because the list may have changed since the names were read
    // without the lock.
    auto it = old ? std::find(next.begin(), next.end(), old) : next.end();
    if (it != next.end()) {
      if (replacement)
        *it = replacement;
      else
        next.erase(it);
    } else if (replacement) {
      next.push_back(replacement);
    }
    list_ = std::make_shared<const List>(std::move(next));
  }
  // Stopped only after the new list is published and the lock released, so later callers no longer
  // get the old backend and a slow stop does not hold them up.
  if (old) {
    try {
      old->stop_polling();
    } catch (...) {
      dbg("replace_backend stop");
    }
  }
  return true;
}

// Backends that return no count add nothing, so the total is 0, not empty, when none purges.
std::optional<int> MultiClient::purge_offline() {
  int total = 0;
  for (const auto& b : *backends()) {
    try {
      if (auto n = b->purge_offline()) total += *n;
    } catch (...) {
      dbg("purge_offline");
    }
  }
  return total;
}

}  // namespace tess::backends
