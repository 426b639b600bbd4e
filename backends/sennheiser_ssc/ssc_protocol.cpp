/*
 * Builds the messages sent to receivers and folds their answers into JSON records, without doing
 * any I/O itself. Bytes pass through parse_answer, which cleans and checks them, and the tree then
 * goes to apply_ssc_state or, resource by resource, to the apply_v2 functions. These change only
 * the fields an answer carries in a usable form, so a partial answer leaves earlier readings in
 * place. Numbers are bounded before they are converted, and text is cleaned before it is stored as
 * a name, model, serial or battery type. Nothing here locks, so callers must guard the records
 * they pass in.
 */
#include "backends/sennheiser_ssc/ssc_protocol.h"

#include <algorithm>
#include <cmath>

#include "backends/channel_record.h"
#include "backends/peak_hold.h"
#include "backends/text_util.h"
#include "platform/utf8.h"

namespace tess::backends::sennheiser_ssc {

const std::vector<std::string> SERVICES = {"_ssc._udp", "_ssc._tcp", "_ssc-https._tcp"};

namespace {

// dump() without an indent writes no line breaks and escapes those inside strings, so the CR LF
// appears only at the end of the message.
std::string with_crlf(const Json& j) {
  return j.dump() + "\r\n";
}

// Replaces the first "{n}" only: "rx{n}" with n = 2 gives "rx2". A step without the mark comes
// back unchanged.
std::string step_name(const char* step, int n) {
  std::string s = step;
  if (auto at = s.find("{n}"); at != std::string::npos) s.replace(at, 3, std::to_string(n));
  return s;
}

bool non_empty_text(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

bool non_empty_value(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Both bounds are tested before the cast, because converting a double that does not fit an int is
// undefined. The cast truncates, so 49.9 gives 49.
int clamp_int(double v, int lo, int hi) {
  if (!(v > lo)) return lo;  // NaN counts as the low end
  if (v >= hi) return hi;
  return static_cast<int>(v);
}

// The pointer refers into obj, so it is valid only while that tree lives and is not changed. A
// value that is not an object simply has no members.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

SscChannel new_v1_channel(int n) {
  SscChannel c;
  c.rec = Json{{"name", "Ch " + std::to_string(n)},
               {"frequency", "---.--- MHz"},
               {"battery", "N/A"},
               {"rf_level", 0},
               {"audio_level", 0},
               {"q_level", "N/A"},
               {"online", false}};
  return c;
}

// For −75 dBm: 25 of the 50 dB span, so 50.
int rf_level_from_dbm(double dbm) {
  return clamp_int((dbm - SENN_RF_MIN_DBM) / (SENN_RF_MAX_DBM - SENN_RF_MIN_DBM) * 100.0, 0, 100);
}

// Each dB above −50 counts two points: −20 dBFS gives 30 × 2 = 60.
int audio_from_dbfs(double dbfs) {
  return clamp_int((dbfs + 50.0) * 2.0, 0, 100);
}

// A gauge of 50 gives 2.5 and rounds to 2 bars, while 70 gives 3.5 and rounds to 4.
int battery_bars(double gauge) {
  const double bars = std::nearbyint(gauge / 20.0);  // the default rounding: halves to even
  return clamp_int(bars, 0, 5);
}

std::string v1_ping() {
  return with_crlf(Json{{"osc", {{"ping", nullptr}}}});
}

std::string v1_subscribe() {
  return with_crlf(
      Json{{"osc", {{"state", {{"subscribe", Json::array({Json{{"#", {{"min", 100}, {"max", 1000}}}}})}}}}}});
}

// A null leaf asks for its value, where v1_set_frequency puts a number in the same place. Receiver
// leaves go under m as rx1, rx2 and so on, transmitter leaves under mates as tx1, tx2, which are
// the branches apply_ssc_state looks up.
std::string v1_poll_request(int channels) {
  Json m = Json::object(), mates = Json::object();
  for (int n = 1; n <= channels; ++n) {
    Json rx = Json::object(), tx = Json::object();
    for (const char* k : {"rf_quality", "rf_level", "af_peak", "mute", "name", "freq", "warnings"}) rx[k] = nullptr;
    for (const char* k : {"bat_gauge", "bat_state", "bat_type", "bat_lifetime"}) tx[k] = nullptr;
    m["rx" + std::to_string(n)] = std::move(rx);
    mates["tx" + std::to_string(n)] = std::move(tx);
  }
  return with_crlf(Json{{"m", std::move(m)}, {"mates", std::move(mates)}});
}

std::string v1_set_frequency(int ch, long long khz) {
  return with_crlf(Json{{"m", {{"rx" + std::to_string(ch), {{"freq", khz}}}}}});
}

std::string v1_identify(int ch) {
  return with_crlf(Json{{"m", {{"rx" + std::to_string(ch), {{"identify", true}}}}}});
}

// Brackets inside strings do not count, so {"a":"[["} has depth 1. The escaped flag keeps \" from
// ending a string early. Unbalanced brackets are not refused here; that is left to the parser.
bool json_depth_ok(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > max) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The order matters: invalid bytes go first because the parser would reject them, and the depth is
// checked before a tree is built. Callers must tell {} (nothing said) from nullopt (unusable).
std::optional<Json> parse_answer(std::string_view bytes) {
  const std::string text = utf8_drop_invalid(bytes);
  if (core::trim_view(text).empty()) return Json::object();
  if (!json_depth_ok(text, JSON_DEPTH_MAX)) return std::nullopt;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* _dig(const Json& tree, std::initializer_list<const char*> path, int n) {
  const Json* at = &tree;
  for (const char* step : path) {
    at = member(*at, step_name(step, n).c_str());
    if (!at) return nullptr;
  }
  return at;
}

namespace {
const Json* leaf(const Json* branch, const char* key) {
  return branch ? member(*branch, key) : nullptr;
}
}  // namespace

// A channel goes online once an answer holds at least one usable reading for it. This function
// never sets it offline, so that is left to the caller.
void apply_ssc_state(SscChannels& chans, const Json& tree, int count, double now) {
  for (int n = 1; n <= count; ++n) {
    auto it = chans.find(n);
    if (it == chans.end()) it = chans.emplace(n, new_v1_channel(n)).first;
    SscChannel& ch = it->second;
    Json& rec = ch.rec;
    bool alive = false;
    // Each channel's branch is looked up once; its leaves below it.
    const Json* rx = _dig(tree, {"m", "rx{n}"}, n);
    const Json* tx = _dig(tree, {"mates", "tx{n}"}, n);
    if (const Json* v = leaf(rx, "name"); non_empty_text(v)) {
      rec["name"] = clean_text(v->get_ref<const std::string&>());
      alive = true;
    }
    if (const Json* v = leaf(rx, "freq"); v && v->is_number() && v->get<double>() > 0) {
      // The cap comes before llround, whose result is unspecified for a value too large for long
      // long.
      rec["frequency"] = khz_text(std::llround(std::min(v->get<double>(), 1e12)));
      alive = true;
    }
    const Json* rf = leaf(rx, "rf_level");
    const bool has_rf = rf && rf->is_number();
    if (has_rf) {
      const double dbm = rf->get<double>();
      rec["rf_dbm"] = static_cast<long long>(std::clamp(dbm, -1e6, 1e6));
      rec["rf_level"] = rf_level_from_dbm(dbm);
      alive = true;
    }
    if (const Json* v = leaf(rx, "rf_quality"); v && v->is_number()) {
      const int q = clamp_int(v->get<double>(), 0, 100);
      rec["q_level"] = q;
      // Quality stands in for the signal level only when this same answer has no rf_level;
      // otherwise it would overwrite the level set just above.
      if (!has_rf) rec["rf_level"] = q;
      alive = true;
    }
    if (const Json* v = leaf(rx, "af_peak"); v && v->is_number()) {
      const double prev = number_field(rec, "audio_level").value_or(0);
      // The hold needs the time of the previous reading, so aud_ts is updated only after the call.
      rec["audio_level"] = _peak_hold(prev, ch.aud_ts, audio_from_dbfs(v->get<double>()), now);
      ch.aud_ts = now;
      alive = true;
    }
    if (const Json* v = leaf(rx, "mute"); v && v->is_boolean()) {
      rec["on_air"] = !v->get<bool>();
      alive = true;
    }
    if (const Json* v = leaf(tx, "bat_gauge"); v && v->is_number()) {
      rec["battery"] = battery_bars(v->get<double>());
      alive = true;
    }
    if (const Json* v = leaf(tx, "bat_lifetime"); v && v->is_number()) {
      const double m = v->get<double>();
      // A runtime outside this range leaves the stored one as it was and does not count as a sign
      // of life.
      if (m >= 0 && m < 65535) {
        rec["battery_runtime"] = static_cast<int>(m);
        alive = true;
      }
    }
    // Battery type and warnings are stored without setting alive, so they cannot bring a channel
    // online by themselves.
    if (const Json* v = leaf(tx, "bat_type"); non_empty_text(v))
      rec["battery_type"] = clean_text(v->get_ref<const std::string&>());
    if (const Json* v = leaf(rx, "warnings"); non_empty_value(v)) rec["warnings"] = *v;
    if (alive) rec["online"] = true;
  }
}

// A key whose value is not a number is passed over: {"value":"x","level":7} gives 7.
std::optional<double> v2_number(const Json& res) {
  if (res.is_number()) return res.get<double>();
  if (!res.is_object()) return std::nullopt;
  for (const char* k : {"value", "level", "gauge", "frequency"})
    if (const Json* v = member(res, k); v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

Json new_v2_card() {
  return Json{{"name", "EW-DX"},  {"frequency", "---.--- MHz"}, {"battery", "N/A"}, {"rf_level", 0},
              {"audio_level", 0}, {"q_level", "N/A"},           {"online", true}};
}

void apply_v2_channel(Json& card, const Json& res) {
  if (const Json* v = member(res, "name"); non_empty_text(v))
    card["name"] = clean_text(v->get_ref<const std::string&>());
  const Json* mute = nullptr;
  // The first of these keys that is present decides, whatever its type. If its value is neither a
  // boolean nor text, on_air keeps its former value.
  for (const char* k : {"mute", "muted", "audioMute"})
    if ((mute = member(res, k))) break;
  if (!mute) return;
  if (mute->is_boolean()) {
    card["on_air"] = !mute->get<bool>();
  } else if (mute->is_string()) {
    std::string t = trim(mute->get<std::string>());
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Text is trimmed and lowercased first, so " Muted " counts as muted. Any word not listed here
    // means on air.
    const bool muted = t == "true" || t == "on" || t == "muted" || t == "mute" || t == "1" || t == "yes";
    card["on_air"] = !muted;
  }
}

// A null pointer, or a resource without a usable number, leaves the matching field of the card as
// it was.
void apply_v2_meters(Json& card, const Json* level, const Json* strength, const Json* quality) {
  if (strength)
    if (auto v = v2_number(*strength)) {
      card["rf_dbm"] = static_cast<long long>(std::clamp(*v, -1e6, 1e6));
      card["rf_level"] = rf_level_from_dbm(*v);
    }
  if (quality)
    if (auto v = v2_number(*quality)) card["q_level"] = clamp_int(*v, 0, 100);
  if (level)
    if (auto v = v2_number(*level)) card["audio_level"] = audio_from_dbfs(*v);
}

void apply_v2_battery(Json& card, const Json& res) {
  if (!res.is_object()) return;
  std::optional<double> gauge;
  // An explicit gauge goes before v2_number, which would prefer other keys: {"value":1,"gauge":60}
  // must give 3 bars, not 0.
  if (const Json* g = member(res, "gauge"); g && g->is_number())
    gauge = g->get<double>();
  else
    gauge = v2_number(res);
  if (gauge) card["battery"] = battery_bars(*gauge);
  if (const Json* l = member(res, "lifetime"); l && l->is_number()) {
    const double m = l->get<double>();
    if (m >= 0 && m < 65535) card["battery_runtime"] = static_cast<int>(m);
  }
}

void apply_v2_rf(Json& card, const Json& res) {
  if (const Json* f = member(res, "frequency"); f && f->is_number() && f->get<double>() > 0)
    card["frequency"] = khz_text(std::llround(std::min(f->get<double>(), 1e12)));
}

V2Identity read_v2_identity(const Json& res) {
  V2Identity id;
  for (const char* k : {"product", "productName", "model"})
    if (const Json* v = member(res, k); non_empty_text(v)) {
      id.model = clean_text(v->get_ref<const std::string&>());
      break;
    }
  if (const Json* v = member(res, "serial"); non_empty_text(v))
    id.serial = clean_text(v->get_ref<const std::string&>());
  return id;
}

// The header is 12 zero bytes except for the low byte of the question count. Each label follows
// with its length in front, so "_ssc._udp" becomes 4 "_ssc" 4 "_udp" 5 "local" and a closing zero
// byte.
std::string mdns_query(std::string_view service) {
  std::string q(12, '\0');
  q[5] = 1;  // one question
  std::string name = std::string(service) + ".local";
  size_t start = 0;
  // After the last label dot is set to name.size(), so start ends up one past it and the loop
  // stops.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = std::min<size_t>(dot - start, 63);
    if (len > 0) {
      q.push_back(static_cast<char>(len));
      q.append(name, start, len);
    }
    start = dot + 1;
  }
  q.push_back('\0');
  // The length is given because the literal starts with a zero byte and would otherwise be read as
  // empty. The bytes are type PTR (12), then class IN (1) with the top bit set.
  q += std::string("\x00\x0c\x80\x01", 4);
  return q;
}

bool is_ssc_answer(std::string_view d) {
  return d.size() > 12 && (static_cast<unsigned char>(d[2]) & 0x80) && d.find("_ssc") != std::string_view::npos;
}

// Works on whole UTF-8 sequences, so the cut never splits a character: with 63 bytes kept, a
// two-byte character ends the text at 63. Dropped control characters do not count towards the
// limit, and an invalid byte is skipped alone. Trimming comes last, so the result can be shorter
// still, or empty.
std::string clean_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_at(s, i);
    if (len == 0) {
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool control = len == 1 && (c < 0x20 || c == 0x7f);
    if (!control) {
      if (out.size() + len > TEXT_MAX) break;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return trim(out);
}

}  // namespace tess::backends::sennheiser_ssc
