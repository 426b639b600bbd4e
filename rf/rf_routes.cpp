/*
 * Answers the RF coordination requests and works out clear-frequency suggestions for a channel.
 * The handlers that change settings edit the shared location record or the backup list under the
 * store lock, save it there, and build their reply after the lock is released. A failed save is
 * only logged, so the new values still apply in memory. _suggest joins those settings with the
 * live device status, other known carriers and, if a provider is set, the analyser's levels.
 */
#include "rf/rf_routes.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "backends/live_set.h"
#include "core/debug_log.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "rf/backups.h"
#include "rf/band_profiles.h"
#include "rf/extra_carriers.h"
#include "rf/location.h"
#include "rf/text_fields.h"
#include "rf/tv_lookup.h"
#include "rf/tv_refresh.h"

namespace tess::rf {
namespace {

using http::Request;

Mutex SCAN_MUTEX;
// A function that returns the lookup, so each suggestion asks afresh; it may be empty, and so may
// the function it returns.
std::function<ScanFn()> SCAN_PROVIDER GUARDED_BY(SCAN_MUTEX);

bool has_key(const Request& r, const char* name) {
  return r.query().count(name) > 0;
}

Json to_json(const std::vector<int>& v) {
  return Json(v);
}

// The caller already changed LOCATION under STORE_LOCK; a failed write is logged, not fatal.
void save_location_logged() {
  try {
    save_location();
  } catch (...) {
    dbg("save_location");
  }
}

Json location_reply() {
  Json j = Json::object();
  j["location"] = location();
  j["tv_available"] = available();
  j["occupied"] = to_json(occupied_tv_channels());
  return j;
}

void get_location(Request& r) {
  r.send_json(location_reply());
}

// Takes one of three forms, tried in order: clear=1, a ZIP, then a latitude and longitude. Clear
// and coordinates blank the ZIP, so the record never pairs a position with a ZIP it did not come
// from.
void post_location(Request& r) {
  _locked([&] {
    std::string zip(trim_view(r.q("zip")));
    if (r.q("clear") == "1") {
      update_location([](Json& rec) {
        rec["zip"] = "";
        rec["lat"] = nullptr;
        rec["lon"] = nullptr;
      });
    } else if (!zip.empty()) {
      auto point = zip_to_latlon(zip);
      update_location([&](Json& rec) {
        rec["zip"] = zip;
        // A ZIP that cannot be found is still stored, but with null coordinates, so the old
        // position does not stay behind under the new ZIP.
        rec["lat"] = point ? Json(point->first) : Json(nullptr);
        rec["lon"] = point ? Json(point->second) : Json(nullptr);
      });
    } else {
      auto lat = parse_number(r.q("lat"));
      auto lon = parse_number(r.q("lon"));
      // Out-of-range coordinates are as unusable as unparsable ones.
      if (lat && lon && std::fabs(*lat) <= 90.0 && std::fabs(*lon) <= 180.0) {
        update_location([&](Json& rec) {
          rec["lat"] = *lat;
          rec["lon"] = *lon;
          rec["zip"] = "";
        });
      }
    }
    // Dropped before the reply asks for the occupied channels, which depend on the position.
    clear_tv_memo();
    save_location_logged();
  });
  Json j = Json::object();
  j["location"] = location();
  // Tells whether a position is set now, not whether this request supplied it: unusable
  // coordinates leave the earlier position in place.
  j["resolved"] = location_lat().has_value();
  j["tv_available"] = available();
  j["occupied"] = to_json(occupied_tv_channels());
  r.send_json(j);
}

// The unit is written on each call, and anything but "km" means miles. The radius is stored in
// kilometres, so changing only the unit does not alter the distance covered.
void post_tv_prefs(Request& r) {
  _locked([&] {
    std::string unit = r.q("unit") == "km" ? "km" : "mi";
    update_location([&](Json& rec) { rec["unit"] = unit; });
    std::string distance = r.q("distance");
    if (!distance.empty()) {
      if (auto d = parse_number(distance)) {
        // Miles are converted to kilometres first: 50 miles, at about 0.62 miles per kilometre, is
        // about 80 km.
        set_tv_prefs(unit == "km" ? *d : *d / MI_PER_KM, std::nullopt);
        // The record takes the radius now in force, not the number from the request.
        double km = tv_radius_km();
        update_location([&](Json& rec) { rec["radius_km"] = km; });
      }
    }
    // Without this test a request that leaves out low_power would switch it off.
    if (has_key(r, "low_power")) {
      bool on = r.q("low_power") == "1";
      update_location([&](Json& rec) { rec["low_power"] = on; });
    }
    // Has to follow the record updates above, so that it sees the new values.
    _apply_tv_prefs();
    clear_tv_memo();
    save_location_logged();
  });
  Json rec = location();
  Json j = Json::object();
  j["ok"] = 1;
  j["radius_km"] = rec["radius_km"];
  j["unit"] = rec["unit"];
  j["low_power"] = rec["low_power"];
  j["occupied"] = to_json(occupied_tv_channels());
  r.send_json(j);
}

void post_country(Request& r) {
  std::string code = upper(r.q("country", "US"));
  // An unknown code falls back to US rather than failing, and the reply shows the country actually
  // stored.
  if (!is_country_code(code)) code = "US";
  _locked([&] {
    update_location([&](Json& rec) { rec["country"] = code; });
    clear_tv_memo();
    save_location_logged();
  });
  Json j = Json::object();
  j["ok"] = 1;
  j["country"] = country_info_json(code);
  r.send_json(j);
}

// Anything but on=1 switches it off. The TV memo is left alone, since this setting affects the
// spacing of suggestions and not which TV channels are occupied.
void post_hd(Request& r) {
  bool on = r.q("on") == "1";
  _locked([&] {
    update_location([&](Json& rec) { rec["hd"] = on; });
    save_location_logged();
  });
  Json j = Json::object();
  j["ok"] = 1;
  j["hd"] = on;
  r.send_json(j);
}

// Replies without waiting for the result; progress is read from the "update" member of /tv/status.
void post_tv_update(Request& r) {
  start_tv_update();
  r.send_json(Json{{"running", true}});
}

void get_tv_status(Request& r) {
  Json j = Json::object();
  j["available"] = available();
  j["meta"] = data_meta();
  j["update"] = tv_update_json();
  r.send_json(j);
}

void get_backups(Request& r) {
  r.send_json(Json{{"backups", backups_json()}});
}

// Replaces the whole list; with clear=1 the body is not read and the empty text goes through the
// same parser. The body is read before the store lock is taken, so a slow sender does not hold up
// other changes.
void post_backups(Request& r) {
  std::string text;
  if (r.q("clear") != "1") {
    size_t len = r.content_length();
    if (len > BACKUPS_BODY_MAX) {
      // The body stays unread, so the connection cannot carry another request: the leftover bytes
      // would be taken for its start.
      r.close_after_reply();
    } else if (len > 0) {
      try {
        if (auto body = r.read_body(BACKUPS_BODY_MAX)) text = utf8_drop_invalid(*body);
      } catch (...) {
        dbg("backups body");
        text.clear();
      }
    }
  }
  _locked([&] {
    set_backups(parse_backups(text));
    try {
      save_backups();
    } catch (...) {
      dbg("save_backups");
    }
  });
  r.send_json(Json{{"backups", backups_json()}});
}

std::string disclaimer(bool profiled, const std::string& code, const Country& c, bool hd) {
  std::string d = profiled ? "Based on this system's Standard profile" : "Generic estimate";
  d += " (" + code + ").";
  if (hd) d += " High Density: relaxed spacing, intermod guards off.";
  if (!c.has_us_tv())
    d += " No local-TV data for " + std::string(c.name) + " yet \u2014 coordinated among your own systems only.";
  return d;
}

void get_suggest(Request& r) {
  r.send_json(_suggest(r.q("key")));
}

}  // namespace

// Finds the channel, handles the cases where no suggestion can be made, then gathers the
// frequencies in use and ranks candidates. A case that needs user action comes back as ok false
// with a reason or flags, not as an exception.
Json _suggest(const std::string& key) {
  Json status = backends::current_client().get_status();
  const Json* device = nullptr;
  const Json* channel = nullptr;
  // The key is split at its last colon, so the device part may hold colons itself: "a:b:2" is
  // channel "2" of device "a:b".
  auto colon = key.rfind(':');
  if (colon != std::string::npos && status.is_object()) {
    auto dev = status.find(key.substr(0, colon));
    if (dev != status.end() && dev->is_object()) {
      // Points into status, which therefore has to stay alive and unchanged until the function
      // returns.
      device = &*dev;
      auto chans = dev->find("channels");
      if (chans != dev->end() && chans->is_object()) {
        auto ch = chans->find(key.substr(colon + 1));
        if (ch != chans->end()) channel = &*ch;
      }
    }
  }
  // Accepts a null pointer, so a device or channel that was not found reads as empty text.
  auto text_of = [](const Json* obj, const char* name) {
    if (!obj || !obj->is_object()) return std::string();
    auto it = obj->find(name);
    return it != obj->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Hz cur = channel ? _freq_hz(text_of(channel, "frequency")) : 0;
  // An unknown device, an unknown channel and a channel without a frequency all end here.
  if (cur == 0) return Json{{"ok", false}, {"reason", "no frequency for this channel"}};
  std::string model = text_of(device, "model");

  CountryInfo info = country_info(location_country());
  const std::string& code = info.country;
  const Country& country = country_for(code);
  // Where the regulator assigns frequencies, this is a success with an empty list and a note, so
  // it is settled before TV data or a location is asked for.
  if (!info.coordinate) {
    Json j = Json::object();
    j["ok"] = true;
    j["model"] = model;
    j["current_mhz"] = mhz3(cur);
    j["suggestions"] = Json::array();
    j["country"] = code;
    j["coordinate"] = false;
    j["licensed_note"] = "In " + info.name +
                         ", wireless-mic frequencies are licensed and coordinated by the regulator per event. "
                         "Enter your assigned frequencies \u2014 Tessarine monitors and cross-checks them. "
                         "(Autonomous use is limited to the licence-exempt band.)";
    return j;
  }
  const bool us_tv = country.has_us_tv();
  // Missing TV data is reported before a missing position; no_tvdata tells the two cases apart.
  if (us_tv && !available()) return Json{{"ok", false}, {"need_location", true}, {"no_tvdata", true}};
  if (us_tv && !location_lat()) return Json{{"ok", false}, {"need_location", true}};

  std::vector<Hz> in_use;
  for (auto hz : backup_freqs_hz()) in_use.push_back(hz);
  const std::vector<ExtraCarrier> others = extra_carriers();
  for (const auto& c : others) in_use.push_back(c.hz);
  for (const auto& [addr, dev] : status.items()) {
    if (!dev.is_object()) continue;
    auto chans = dev.find("channels");
    if (chans == dev.end() || !chans->is_object()) continue;
    // The channel asked about is not skipped, so its present frequency counts as in use too.
    for (const auto& [num, ch] : chans->items()) {
      Hz hz = _freq_hz(text_of(&ch, "frequency"));
      if (hz != 0) in_use.push_back(hz);
    }
  }
  // Without US TV data for the country, the list is empty and no TV channel is held against a
  // candidate.
  std::vector<int> occupied = us_tv ? occupied_tv_channels() : std::vector<int>{};
  bool hd = location_hd();
  auto picks = suggest_frequencies(model, cur, in_use, occupied, current_scan(), 6, code, hd);
  // A model without a band profile at this frequency still gets suggestions, but the family is
  // null and the disclaimer calls them a generic estimate.
  bool profiled = band_for(model, cur, code) != nullptr;
  Json sugg = Json::array();
  for (const auto& s : picks) sugg.push_back(Json{{"hz", s.hz}, {"mhz", s.mhz}});
  Json j = Json::object();
  j["ok"] = true;
  j["model"] = model;
  auto fam = family_of(model);
  j["family"] = profiled && fam ? Json(std::string(*fam)) : Json(nullptr);
  j["current_mhz"] = mhz3(cur);
  j["suggestions"] = sugg;
  j["coordinate"] = true;
  j["tv_channels"] = to_json(occupied);
  j["country"] = code;
  j["profiled"] = profiled;
  j["disclaimer"] = disclaimer(profiled, code, country, hd);
  // Another stage's carrier on top of this one is the reason to move.
  if (const ExtraCarrier* b = blocking_carrier(others, cur, DEFAULT_SPACING_HZ))
    j["blocked_by"] = carrier_owner_text(*b);
  return j;
}

ScanFn current_scan() {
  std::function<ScanFn()> provider;
  {
    MutexLock hold(SCAN_MUTEX);
    provider = SCAN_PROVIDER;
  }
  // Called on the copy after the mutex is released, so a slow provider, or one that calls back
  // into this code, cannot block on it.
  return provider ? provider() : ScanFn();
}

void set_scan_provider(std::function<ScanFn()> provider) {
  MutexLock hold(SCAN_MUTEX);
  SCAN_PROVIDER = std::move(provider);
}

// The preferences that shape coordination for the whole system (TV, country, High Density) need
// host access; the TV data status is open, and the rest needs a paired client.
void register_rf_routes(http::RouteTable& routes) {
  routes.get("/location", http::Access::paired, get_location);
  routes.post("/location", http::Access::paired, post_location);
  routes.post("/tv/prefs", http::Access::host, post_tv_prefs);
  routes.post("/country", http::Access::host, post_country);
  routes.post("/hd", http::Access::host, post_hd);
  routes.post("/tv/update", http::Access::paired, post_tv_update);
  routes.get("/tv/status", http::Access::open, get_tv_status);
  routes.get("/backups", http::Access::paired, get_backups);
  routes.post("/backups", http::Access::paired, post_backups);
  routes.get("/rf/suggest", http::Access::paired, get_suggest);
}

}  // namespace tess::rf
