/*
 * Turns the gear's device table into the JSON that pages and outside integrations poll. A build
 * first reconciles device identity, then decorates each channel record in place with radio, TV,
 * flag, last-seen and acknowledgement data, reads the show data under one lock and lays everything
 * out in a fixed key order. The finished object then goes either to status_reply, which adds host
 * keys and drops static ones, or to integration_state, which flattens it into cards. Meter replies
 * take a shorter path of their own. Between builds the last-seen table persists, shared by
 * concurrent builds behind its mutex.
 */
#include "status/status_payload.h"

#include <openssl/sha.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "audio/audio_hub.h"
#include "audio/capture_devices.h"
#include "backends/channel_record.h"
#include "backends/device_identity.h"
#include "backends/host_net.h"
#include "backends/live_set.h"
#include "console/remote.h"
#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/thread_annotations.h"
#include "http/module.h"
#include "http/pairing.h"
#include "monitor/alarm_ack.h"
#include "monitor/alert_flags.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_logger.h"
#include "monitor/line_check.h"
#include "monitor/thresholds.h"
#include "rf/backups.h"
#include "rf/band_profiles.h"
#include "rf/freq_plan.h"
#include "rf/location.h"
#include "rf/rf_status.h"
#include "rf/tv_lookup.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/key_index.h"
#include "show/monitor_lock.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/show_data_lock.h"
#include "spectrum/rf_monitor.h"
#include "spectrum/rf_reading.h"

namespace tess::status {
namespace {

namespace key = backends::key;

Mutex LAST_SEEN_MUTEX;
std::unordered_map<std::string, double> LAST_SEEN GUARDED_BY(LAST_SEEN_MUTEX);

// A missing member, a text such as "N/A" and a bool all come out as null, since is_number() is
// false for each; the number itself keeps its JSON type.
Json number_or_null(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_number() ? *it : Json(nullptr);
}

// Both bounds are inclusive. With 0 to 65532, a runtime of 120 passes through unchanged and 65535
// becomes null; a NaN fails both comparisons and becomes null too.
Json number_in(const Json& rec, const char* key, double lo, double hi) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return nullptr;
  const double v = it->get<double>();
  return v >= lo && v <= hi ? *it : Json(nullptr);
}

std::string text_or_empty(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty text counts as unset, so a reader has one case to test for: null.
Json nonempty_text_or_null(const show::KeyIndex& map, const std::string& key) {
  const Json* v = map.find(key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? *v : Json(nullptr);
}

// The scale is the reciprocal of the step: with 1000, 470.12549 becomes 470125.49, rounds to
// 470125 and returns as 470.125.
double round_to(double v, double scale) {
  return std::round(v * scale) / scale;
}

// Visits channels in the table's own order and skips malformed devices and channels. The callback
// may add members to a channel, but must not add or remove channels or devices, because the loops
// hold iterators into both objects.
template <class F>
void each_channel(Json& devices, F&& fn) {
  if (!devices.is_object()) return;
  for (auto& [ip, dev] : devices.items()) {
    if (!dev.is_object()) continue;
    auto chans = dev.find(key::channels);
    if (chans == dev.end() || !chans->is_object()) continue;
    for (auto& [chn, ch] : chans->items())
      if (ch.is_object()) fn(ip, dev, chn, ch);
  }
}

// Applies the same filter and order as each_channel, for a table that must stay unchanged.
template <class F>
void each_channel_const(const Json& devices, F&& fn) {
  if (!devices.is_object()) return;
  for (const auto& [ip, dev] : devices.items()) {
    if (!dev.is_object()) continue;
    auto chans = dev.find(key::channels);
    if (chans == dev.end() || !chans->is_object()) continue;
    for (const auto& [chn, ch] : chans->items())
      if (ch.is_object()) fn(ip, dev, chn, ch);
  }
}

// "/shows/Gala.tsq" gives "Gala.tsq"; callers other than the host get this form, without the
// host's folders.
std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Why the capture inputs are not listed (looking, overran, no library); null when they are.
Json audio_note() {
  const audio::CaptureState st = audio::capture_state();
  return st.note.empty() ? Json(nullptr) : Json(st.note);
}

// The hub is asked for only when audio is available, and a null hub gives an empty object, so the
// reply's `patches` is an object in either case.
Json patch_map() {
  audio::AudioHub* hub = audio::_audio_available() ? audio::audio_hub() : nullptr;
  return hub ? hub->patch_map() : Json::object();
}

}  // namespace

// Only text is parsed: a bare JSON number such as 512.1 gives 0, the same value that stands for no
// frequency.
long long freq_hz(const Json& frequency) {
  return frequency.is_string() ? rf::_freq_hz(frequency.get_ref<const std::string&>()) : 0;
}

Json build_status(bool loopback) {
  return build_status(loopback, backends::current_client().get_status());
}

// Takes the table by value because it writes into the records and finally moves the whole table
// into the reply.
Json build_status(bool loopback, Json devices) {
  // 1. Status map and identity pass.
  if (!devices.is_object()) devices = Json::object();
  // Must come before the labels and other show data are loaded below: when a unit turns up at a
  // new address, this pass lets the registered movers carry its annotation keys along, and this
  // same build then finds them.
  backends::identity::reconcile_identity(devices);
  // One instant serves both the last_seen stamps and the reply's `now`, so a channel online in
  // this build shows an age of exactly zero.
  const double now = core::wall_seconds();

  const std::vector<double> backups_mhz = rf::backups();
  const bool hd = rf::location_hd();
  const std::string country = rf::location_country();

  // 2. Spectrum monitor; a failure leaves the defaults.
  bool rf_present = false;
  // A shared empty object lets `readings` below bind to something valid whether or not a reading
  // arrives; holding the pointer keeps a real reading alive for the rest of the build.
  static const auto NO_READINGS = std::make_shared<const Json>(Json::object());
  std::shared_ptr<const Json> readings_ptr = NO_READINGS;
  std::string rf_backend, rf_status;
  std::function<std::optional<double>(long long)> level_at;
  // The frequency of every channel, in walk order; the decoration step reuses them.
  std::vector<long long> channel_hz;
  // Pushes a 0 for a channel without a usable frequency instead of skipping it, since the
  // decoration step finds its value by position.
  each_channel(devices, [&](const std::string&, Json&, const std::string&, Json& ch) {
    auto f = ch.find(key::frequency);
    channel_hz.push_back(f == ch.end() ? 0 : freq_hz(*f));
  });
  try {
    std::vector<long long> targets;
    for (long long hz : channel_hz)
      if (hz) targets.push_back(hz);
    // Rounds instead of truncating: a product that lands a hair under 512100000 would otherwise
    // lose one hertz and miss its exact match.
    for (double m : backups_mhz) targets.push_back(std::llround(m * 1e6));
    if (auto r = spectrum::take_reading(targets, hd, country)) {
      rf_present = r->present;
      rf_backend = r->backend;
      rf_status = r->status;
      if (r->channels && r->channels->is_object()) readings_ptr = r->channels;
      level_at = r->level_at;
    }
  } catch (...) {
    // The throw may come after some fields were already taken, so each one is put back and the
    // rest of the build sees no half-filled reading.
    dbg("status spectrum");
    rf_present = false;
    readings_ptr = NO_READINGS;
    rf_backend.clear();
    rf_status.clear();
    level_at = nullptr;
  }

  const Json& readings = *readings_ptr;
  const show::KeyIndex reading_of(readings);

  // 3. Occupied TV channels.
  const std::vector<int> occupied = rf::occupied_tv_channels();
  // No TV channel for a frequency counts as not occupied.
  auto is_occupied = [&](std::optional<int> tv) {
    return tv && std::find(occupied.begin(), occupied.end(), *tv) != occupied.end();
  };

  // 4. Backup risk.
  rf::LevelFn backup_level;
  // Left empty unless the monitor is present and offers a level function. The lambda borrows
  // level_at, which lives until this build returns.
  if (rf_present && level_at) backup_level = [&level_at](rf::Hz hz) { return level_at(hz); };
  Json backups = rf::backup_risk_entries(occupied, readings, backup_level, monitor::THRESHOLDS.backup_dbm.load());

  // 5. Decorations, in order: rf, tv_occupied/tv_channel, flags, last_seen.
  {
    // Index into channel_hz. It stays in step because both walks use the same filter and nothing
    // in between adds or removes a channel.
    size_t walk = 0;
    // Holds pointers into the table. They stay good because the steps below add members to channel
    // records but no channels, and the table is moved into the reply only after their last use.
    std::vector<std::pair<Json*, std::string>> seen_walk;
    seen_walk.reserve(channel_hz.size());
    std::vector<monitor::AlarmReport> alarms;
    alarms.reserve(channel_hz.size());
    const Json* kind_dev = nullptr;
    std::optional<backends::DeviceKind> dev_kind;
    each_channel(devices, [&](const std::string& ip, Json& dev, const std::string& chn, Json& ch) {
      const long long hz = channel_hz[walk++];
      // Room for the eight members this step can add: rf, tv_occupied, tv_channel, flag_src, kind,
      // flags, last_seen and acked.
      show::reserve_members(ch, ch.size() + 8);
      if (hz != 0) {
        if (!readings.empty())
          if (const Json* reading = reading_of.find(rf::freq_text(hz))) ch["rf"] = *reading;
        // With no occupied channels the lookup could not change the result, so it is skipped.
        const auto tv = occupied.empty() ? std::nullopt : rf::channel_for_hz(hz);
        if (is_occupied(tv)) {
          ch["tv_occupied"] = true;
          ch["tv_channel"] = *tv;
        }
      }
      // Flags are worked out on the record after the rf and TV members have gone in, so this call
      // has to stay below them.
      const auto flag_list = monitor::flags_for(ch);
      if (const char* src = monitor::rf_interference_source(ch); src && monitor::truthy(ch, key::online))
        ch["flag_src"] = Json{{"rfint", src}};
      std::string k = backends::channel_key(ip, chn);
      // One entry per channel, added in walk order even when it has no alarm words, so index i
      // means the same channel in alarms, acked, seen and seen_walk.
      alarms.push_back({k, text_or_empty(ch, key::name), monitor::alarm_words(ch, flag_list)});
      // The dashboard draws the card this kind names.
      if (&dev != kind_dev) {
        kind_dev = &dev;
        dev_kind.emplace(dev);
      }
      // Keys as std::string: the record's members compare by size first.
      static const std::string KIND = backends::key::kind, FLAGS = backends::key::flags;
      ch[KIND] = dev_kind->of(ch);
      Json flags = Json::array();
      for (const auto& name : flag_list) flags.push_back(name);
      ch[FLAGS] = std::move(flags);
      // The key is moved away here, so this must stay the last use of k in the callback.
      seen_walk.push_back({&ch, std::move(k)});
    });
    // One short hold for every channel, not one lock round per channel and build.
    std::vector<std::optional<double>> seen(seen_walk.size());
    {
      MutexLock hold(LAST_SEEN_MUTEX);
      for (size_t i = 0; i < seen_walk.size(); ++i) {
        const auto& [ch, k] = seen_walk[i];
        // An online channel is stamped before the lookup and so reads back `now`; an offline one
        // reads its older stamp, or nothing if it was never seen.
        if (monitor::truthy(*ch, key::online)) LAST_SEEN[k] = now;
        auto it = LAST_SEEN.find(k);
        if (it != LAST_SEEN.end()) seen[i] = it->second;
      }
    }
    // The logger saw it every 2 s; this route only when a page polled.
    std::vector<std::string> seen_keys;
    seen_keys.reserve(seen_walk.size());
    for (const auto& w : seen_walk) seen_keys.push_back(w.second);
    const auto logged = monitor::logged_online(seen_keys);
    for (size_t i = 0; i < seen_walk.size(); ++i) {
      // The later time wins. A poll at 100 and a logger sample at 130 give 130; a sample older
      // than the poll changes nothing.
      if (logged[i] && (!seen[i] || *logged[i] > *seen[i])) seen[i] = logged[i];
      static const std::string LAST_SEEN_KEY = backends::key::last_seen;
      if (seen[i]) (*seen_walk[i].first)[LAST_SEEN_KEY] = *seen[i];
    }
    // Acknowledgements of the alarms present, likewise in one hold.
    const auto acked = monitor::note_alarms(alarms);
    // A channel without acknowledgements gets no `acked` member at all, not an empty one.
    for (size_t i = 0; i < seen_walk.size(); ++i)
      if (!acked[i].empty()) (*seen_walk[i].first)["acked"] = acked[i];
  }

  // 6. Linked labels and photos. The show data is read in one piece, so a scene recall
  //    happening meanwhile is seen whole or not at all.
  Json links, own_photos, labels, colors, groups, consolech, view, current_scene;
  long long static_rev = 0;
  {
    ReaderLock hold(show::SHOW_DATA_MUTEX);
    // Read under the same hold as the data it describes. Taken after the lock, it could be newer
    // than the labels sent, and a client echoing it would be told static_same for data it never
    // received.
    static_rev = show::STATIC_REV.load();
    links = show::load_iemlinks();
    own_photos = show::photos_map();
    labels = show::load_labels();
    colors = show::load_colors();
    groups = show::load_groups();
    consolech = show::load_consolech();
    view = show::view_copy();
    current_scene = show::current_scene();
  }
  // Needs the channel records, so it runs while `devices` is still a local; links and own_photos
  // are only lent because the frames need them next.
  show::Linked linked = show::_linked(std::move(labels), own_photos, links, &devices);
  Json frames = show::frames_map(linked.photos, links, own_photos);

  // 7. The key table.
  const auto file = show::current_file();
  Json out = Json::object();
  // The table has 40 keys; the spare room takes the host's four and a few added by modules without
  // regrowing.
  show::reserve_members(out, 48);
  out["devices"] = std::move(devices);
  out["photos"] = std::move(linked.photos);
  out["frames"] = std::move(frames);
  out["labels"] = std::move(linked.labels);
  out["iemlinks"] = links;
  out["host"] = loopback;
  out["host_label"] = show::host_label();
  out["accent"] = show::host_accent();
  out["codename"] = CODENAME;
  out["chat"] = Json{{"last", show::chat_last()}};
  out["dirty"] = show::DIRTY.load();
  out["static_rev"] = static_rev;
  out["colors"] = std::move(colors);
  out["groups"] = std::move(groups);
  out["consolech"] = std::move(consolech);
  out["view"] = std::move(view);
  out["allow_remote"] = console::remote_allow();
  out["current_scene"] = std::move(current_scene);
  out["current_file"] = file ? Json(loopback ? *file : file_name_of(*file)) : Json(nullptr);
  // Reads the table through `out`, as the local was moved from above.
  out["linecheck"] = monitor::linecheck_status(out["devices"]);
  out["demo"] = backends::demo();
  out["now"] = now;
  out["thresholds"] = monitor::thresholds_json();
  out["rf_present"] = rf_present;
  out["rf_backend"] = rf_backend;
  out["rf_status"] = rf_status;
  out["version"] = VERSION;
  out["backends"] = backends::backends_status();
  out["native_alerts"] = monitor::load_notify();
  out["startup_prompt"] = show::load_startup();
  out["monitor_lock"] = show::monitor_lock_status();
  out["write_names"] = show::write_names();
  out["audio"] = audio::_audio_available();
  out["audio_note"] = audio_note();
  out["location"] = loopback ? rf::location() : Json::object();
  out["country"] = rf::country_info_json(rf::location_country());
  out["tv_available"] = rf::available();
  out["tv_occupied"] = occupied;
  out["backups"] = std::move(backups);
  out["patches"] = patch_map();
  // Keys a module added after these (all computed before any is inserted: inserting moves
  // the members the view points at).
  if (const auto added = http::added_status_keys()) {
    // Added keys see the decorated devices, not the raw table the backend returned.
    const http::StatusView view{loopback, &out["devices"]};
    std::vector<Json> values;
    for (const auto& k : *added) values.push_back(k.fn(view));
    for (size_t i = 0; i < values.size(); ++i) out[(*added)[i].key] = std::move(values[i]);
  }
  return out;
}

// The order matters: host keys go in first and static ones come out last, so the revision shortcut
// works the same for host and remote callers.
Json status_reply(Json built, bool loopback, const std::string& rev) {
  Json out = std::move(built);
  if (loopback) {
    out["pair_pending"] = http::pair_pending_view();
    out["paired_apps"] = http::paired_apps();
    out["rf_net"] = spectrum::load_rf_net();
    // Live mode with no gear yet: where discovery looks, for the host's empty board.
    const bool none = !out.contains("devices") || out["devices"].empty();
    // Null in demo mode or once any device is listed, so adapters are looked up only for an empty
    // live board.
    out["searching"] = !backends::demo() && none ? backends::searching_adapters() : Json(nullptr);
  }
  // Compared as text, so an empty, padded or malformed rev simply fails to match and the caller
  // gets the full object.
  if (rev == std::to_string(out.value("static_rev", 0LL))) {
    for (const char* key : STATIC_KEYS) out.erase(key);
    out["static_same"] = true;
  }
  return out;
}

// Reads only the finished status object and copies neither `now` nor last_seen into the result.
// Two builds over unchanged gear therefore serialise to the same bytes, which is what makes the
// entity tag useful.
Json integration_state(const Json& built) {
  // Stands in for absent members, and must outlive the references that member() hands out.
  const Json empty = Json::object();
  auto member = [&](const char* key) -> const Json& {
    auto it = built.find(key);
    return it != built.end() ? *it : empty;
  };
  const show::KeyIndex labels(member("labels")), photos(member("photos")), consolech(member("consolech")),
      groups(member("groups")), colors(member("colors"));

  Json scene = Json::object();
  const Json& current = member("current_scene");
  // A scene without a name is reported as an empty object, the same as no scene.
  if (current.is_object() && current.contains("name") && !current["name"].is_null()) scene = current;

  const Json& lc = member("linecheck");
  Json pending = Json::array();
  if (lc.is_object() && lc.contains("pending") && lc["pending"].is_array())
    for (const auto& k : lc["pending"])
      if (k.is_string()) pending.push_back(show::safe_key(k.get<std::string>()));

  Json cards = Json::array();
  cards.get_ref<Json::array_t&>().reserve(256);
  each_channel_const(
      member("devices"), [&](const std::string& ip, const Json& dev, const std::string& chn, const Json& ch) {
        const std::string k = backends::channel_key(ip, chn);
        const std::string sk = show::safe_key(k);
        const auto uid = backends::identity::_device_uid(ip, dev);
        const std::string device_name = text_or_empty(ch, key::name);
        // A non-empty label replaces the name the gear reports; device_name keeps the original
        // beside it.
        std::string name = device_name;
        if (const Json* lab = labels.find(k); lab && lab->is_string() && !lab->get_ref<const std::string&>().empty())
          name = lab->get<std::string>();
        const auto dbfs = backends::audio_dbfs(ch);
        auto f = ch.find(key::frequency);
        const long long hz = f == ch.end() ? 0 : freq_hz(*f);
        Json card = Json::object();
        show::reserve_members(card, 22);
        card["key"] = sk;
        card["uid"] = uid ? Json(*uid + "/" + chn) : Json(nullptr);
        card["address"] = k;
        card["model"] = text_or_empty(dev, "model");
        card["channel"] = chn;
        auto kind = ch.find(backends::key::kind);
        // A status object from build_status already carries the kind; the fallback works it out
        // for a table that was not decorated.
        card["kind"] = kind != ch.end() && kind->is_string() ? *kind : Json(backends::card_kind(dev, ch));
        card["name"] = name;
        card["device_name"] = device_name;
        card["online"] = monitor::truthy(ch, key::online);
        card["rf_level"] = number_or_null(ch, key::rf_level);
        card["rf_dbm"] = number_or_null(ch, key::rf_dbm);
        card["audio_level"] = number_or_null(ch, key::audio_level);
        card["audio_dbfs"] = dbfs ? Json(*dbfs) : Json(nullptr);
        card["battery"] = number_in(ch, key::battery, 0, 5);
        card["battery_runtime"] = number_in(ch, key::battery_runtime, 0, 65532);
        card["charge_percent"] = number_in(ch, key::charge_percent, 0, 100);
        auto flags = ch.find("flags");
        card["flags"] = flags != ch.end() && flags->is_array() ? *flags : Json::array();
        // 512100000 Hz becomes 512.1; 0 means no usable frequency and becomes null, not 0 MHz.
        card["frequency_mhz"] = hz ? Json(round_to(static_cast<double>(hz) / 1e6, 1000)) : Json(nullptr);
        const Json* cc = consolech.find(k);
        card["consolech"] = cc && cc->is_number() ? *cc : Json(nullptr);
        card["group"] = nonempty_text_or_null(groups, k);
        card["tape"] = nonempty_text_or_null(colors, k);
        // Photos are keyed by the safe form, while labels, groups, colors and console channels use
        // the address form.
        const Json* ph = photos.find(sk);
        card["photo_stamp"] = ph ? *ph : Json(nullptr);
        cards.push_back(std::move(card));
      });

  Json out = Json::object();
  show::reserve_members(out, 8);
  out["api"] = 1;
  out["app"] = "Tessarine";
  out["version"] = VERSION;
  out["host"] = member("host_label").is_string() ? member("host_label") : Json("");
  out["scene"] = std::move(scene);
  out["linecheck"] = Json{{"active", lc.is_object() && lc.value("active", false)}, {"pending", std::move(pending)}};
  out["cards"] = std::move(cards);
  return out;
}

// Uses the first 8 digest bytes, two digits each with the high half first: 0xAF gives "af". With
// the quotes the tag is 18 characters long.
std::string etag_of(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* HEX = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 8; ++i) {
    tag.push_back(HEX[digest[i] >> 4]);
    tag.push_back(HEX[digest[i] & 0xF]);
  }
  tag.push_back('"');
  return tag;
}

// A backend that throws yields an empty map, and the failure goes to the debug log.
Json meters() {
  try {
    return meter_keys(backends::current_client().get_meters());
  } catch (...) {
    dbg("meters");
  }
  return Json::object();
}

Json meters(const Json& devices) {
  return meter_keys(backends::meter_rows(devices));
}

Json meter_keys(const Json& table) {
  Json out = Json::object();
  if (!table.is_object()) return out;
  size_t n = 0;
  // Counts the rows first so the output is sized once; devices whose rows are not an object add
  // nothing here or below.
  for (const auto& [ip, rows] : table.items()) n += rows.is_object() ? rows.size() : 0;
  show::reserve_members(out, n);
  // Each address and channel is there once: no search per key.
  for (const auto& [ip, rows] : table.items())
    if (rows.is_object())
      for (const auto& [chn, row] : rows.items()) show::append_new(out, backends::channel_key(ip, chn), row);
  return out;
}

void reset_last_seen_for_tests() {
  MutexLock hold(LAST_SEEN_MUTEX);
  LAST_SEEN.clear();
}

}  // namespace tess::status
