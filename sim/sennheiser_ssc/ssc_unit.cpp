/*
 * Models one receiver as plain state and turns requests into JSON, with no sockets or threads.
 * from_def() checks a definition and fills the channels; answer_v1() walks a JSON tree and fills
 * in the leaves asked for, while answer_v2() goes by HTTP method and path. Both read the same
 * channels, so a change made through one protocol shows in the other. Events pass check() first,
 * and apply() relies on that. Dropouts and silence are stored as end times and run out as the
 * caller's t advances. Nothing here locks, so callers must serialise access.
 */
#include "sim/sennheiser_ssc/ssc_unit.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>

namespace tess::sim::sennheiser_ssc {
namespace {

// "rx2" → 1 (the 0-based channel) when the prefix matches and the channel exists.
std::optional<size_t> index_of(const std::string& key, const char* prefix, size_t count) {
  const std::string p = prefix;
  // At most two digits may follow the prefix, which keeps n below 100. "rx" alone and "rx123" fail
  // here; with two channels "rx0" and "rx3" fail the range test below.
  if (key.rfind(p, 0) != 0 || key.size() == p.size() || key.size() > p.size() + 2) return std::nullopt;
  int n = 0;
  for (size_t i = p.size(); i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    n = n * 10 + (key[i] - '0');
  }
  if (n < 1 || static_cast<size_t>(n) > count) return std::nullopt;
  return static_cast<size_t>(n - 1);
}

// "/api/channel/2/level" with prefix "/api/channel/" → 2 and rest "/level".
std::optional<size_t> wire_of(const std::string& path, const std::string& prefix, std::string* rest, size_t count) {
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  size_t i = prefix.size();
  if (i >= path.size() || path[i] < '0' || path[i] > '9') return std::nullopt;
  size_t n = 0;
  // Stops once n reaches 100, so a long run of digits cannot overflow; such a number is then
  // rejected as no unit has that many channels. Numbers here count from 0, unlike those in
  // index_of().
  while (i < path.size() && path[i] >= '0' && path[i] <= '9' && n < 100)
    n = n * 10 + static_cast<size_t>(path[i++] - '0');
  if (n >= count) return std::nullopt;
  *rest = path.substr(i);
  return n;
}

}  // namespace

std::string base64(const std::string& bytes) {
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a NUL. Ten bytes
  // need 4 * 4 + 1 = 17; the call returns 16 and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Unit Unit::from_def(const UnitDef& def) {
  const Json& j = def.def;
  const std::string& w = def.where;
  only_keys(j,
            {"id", "family", "model", "serial", "ip", "protocol", "v1_port", "v1_tcp", "v2_port", "user", "password",
             "cert", "key", "behaviour", "channels", "stamp", "freq_writes"},
            w);
  Unit u;
  u.id_ = def.id;
  u.ip_ = text_key(j, "ip", "", w);
  if (u.ip_.empty()) throw ScenarioError(w + ".ip: every unit needs its address");
  const std::string proto = text_key(j, "protocol", "v1", w);
  if (proto == "v1") {
    u.v1_ = true, u.v2_ = false;
  } else if (proto == "v2") {
    u.v1_ = false, u.v2_ = true;
  } else if (proto == "both") {
    u.v1_ = true, u.v2_ = true;
  } else {
    throw ScenarioError(w + ".protocol: expected \"v1\", \"v2\" or \"both\"");
  }
  // The default depends on the protocol, so that is settled first. A unit with both protocols gets
  // the v1 model name.
  u.model_ = text_key(j, "model", u.v2_ && !u.v1_ ? "EW-DX EM 4 Dante" : "EM 6000", w);
  u.serial_ = text_key(j, "serial", "", w);
  // Port 0 is allowed and leaves the choice to the system.
  u.v1_port_ = int_key(j, "v1_port", 45, w, 0, 65535);
  u.v1_tcp_ = bool_key(j, "v1_tcp", false, w);
  u.stamp_ = bool_key(j, "stamp", false, w);
  u.v2_port_ = int_key(j, "v2_port", 443, w, 0, 65535);
  u.user_ = text_key(j, "user", "api", w);
  u.pass_ = text_key(j, "password", "", w);
  u.cert_ = text_key(j, "cert", "", w);
  u.key_ = text_key(j, "key", "", w);
  // Checked while loading, so that a v2 unit without its files fails with the scenario and not
  // when its port opens.
  if (u.v2_ && (u.cert_.empty() || u.key_.empty()))
    throw ScenarioError(w + ".cert: an SSC v2 unit needs \"cert\" and \"key\" files");
  u.freq_writes_ = freq_writes_key(j, w);
  const std::string b = text_key(j, "behaviour", "normal", w);
  if (b == "normal")
    u.behaviour_ = Behaviour::normal;
  else if (b == "deny")
    u.behaviour_ = Behaviour::deny;
  else if (b == "stall_tls")
    u.behaviour_ = Behaviour::stall_tls;
  else if (b == "flood")
    u.behaviour_ = Behaviour::flood;
  else if (b == "one_request")
    u.behaviour_ = Behaviour::one_request;
  else
    throw ScenarioError(w + ".behaviour: expected \"normal\", \"deny\", \"stall_tls\", \"flood\" or \"one_request\"");

  // A unit with both protocols gets the higher limit, and its v1 side then answers for rx3 and rx4
  // too.
  const size_t max_ch = u.v2_ ? 4 : 2;
  // Without the key there is one channel made wholly of defaults.
  Json chans = j.contains("channels") ? j["channels"] : Json::array({Json::object()});
  if (!chans.is_array() || chans.empty() || chans.size() > max_ch)
    throw ScenarioError(w + ".channels: expected a list of 1 to " + std::to_string(max_ch) + " channels");
  for (size_t i = 0; i < chans.size(); ++i) {
    const std::string cw = w + ".channels[" + std::to_string(i) + "]";
    const Json& c = chans[i];
    if (!c.is_object()) throw ScenarioError(cw + ": expected an object");
    only_keys(c, {"name", "frequency", "rf_dbm", "af_dbfs", "quality", "battery", "minutes", "bat_type", "muted"}, cw);
    Channel ch;
    ch.name = text_key(c, "name", "Ch " + std::to_string(i + 1), cw);
    // Stored in whole kHz: the default channels lie at 520000, 520500, 521000 and so on.
    ch.freq_khz = std::lround(num_key(c, "frequency", 520.0 + 0.5 * static_cast<double>(i), cw, 30, 3000) * 1000.0);
    ch.rf_dbm = num_key(c, "rf_dbm", -60, cw, -120, 0);
    ch.af_dbfs = num_key(c, "af_dbfs", -20, cw, -90, 0);
    ch.quality = int_key(c, "quality", 90, cw, 0, 100);
    ch.gauge = num_key(c, "battery", 80, cw, 0, 100);
    ch.minutes = num_key(c, "minutes", 300, cw, 0, 6000);
    ch.bat_type = text_key(c, "bat_type", "BA 70", cw);
    ch.muted = bool_key(c, "muted", false, cw);
    u.channels_.push_back(ch);
  }
  return u;
}

// With stamp_ set, the frequency reported is a time mark from the wall clock and the tuned value
// stays hidden. Hundredths of a second modulo 1000 are added to 500000, so 12345678 ms gives
// 500567, and the mark repeats every 10 s.
long Unit::freq_khz(const Channel& c) const {
  if (!stamp_) return c.freq_khz;
  using namespace std::chrono;
  const long long cs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 10;
  return 500000 + static_cast<long>(cs % 1000);
}

// Swings 2 dB either way around the set level, so -60 moves between -62 and -58. The channel index
// shifts the phase so that channels do not move together.
double Unit::rf_at(const Channel& c, size_t i, double t) const {
  if (t < c.dropout_until) return -100;
  return c.rf_dbm + 2.0 * std::sin(t / 3.0 + static_cast<double>(i));
}

double Unit::af_at(const Channel& c, size_t i, double t) const {
  if (c.muted) return -90;
  // Swings 6 dB either way but is held at full scale: a level of -3 would reach +3 and is reported
  // as 0.
  return std::min(0.0, c.af_dbfs + 6.0 * std::sin(t / 1.3 + 2.0 * static_cast<double>(i)));
}

std::optional<std::string> Unit::answer_v1(const std::string& text, double t, std::string* note) {
  // No value means no reply at all, as opposed to an empty object.
  if (!v1_ || silent(t)) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which the object test below
  // turns away in silence.
  Json req = Json::parse(text, nullptr, false);
  if (!req.is_object()) return std::nullopt;
  Json out = Json::object();
  for (auto& [section, body] : req.items()) {
    if (section == "osc") {
      // The caller knows the sender's address and this unit does not, so the note asks it to
      // record the subscription.
      if (body.is_object() && body.contains("state") && note) *note = "subscribed";
      out["osc"] = body;
      continue;
    }
    // Sections other than these are left out of the answer without an error.
    if (!body.is_object() || (section != "m" && section != "mates")) continue;
    Json sec = Json::object();
    for (auto& [key, leaves] : body.items()) {
      // "m" names its channels rx1, rx2 and "mates" tx1, tx2, but both point to the same entries
      // in channels_.
      auto i = index_of(key, section == "m" ? "rx" : "tx", channels_.size());
      if (!i || !leaves.is_object()) continue;
      Channel& c = channels_[*i];
      Json got = Json::object();
      for (auto& [leaf, v] : leaves.items()) {
        if (section == "m") {
          const double rf = rf_at(c, *i, t);
          if (leaf == "identify" && v.is_boolean()) {
            // Counts for true and false alike; a value that is not a boolean is not echoed either.
            ++identifies_;
            if (note) *note = "identify";
            got[leaf] = v;
          } else if (leaf == "name")
            got[leaf] = c.name;
          else if (leaf == "freq" && v.is_number_integer() && freq_writes_ != FreqWrites::accept) {
            // This branch stands before the one that tunes, so an integer never reaches it unless
            // writes are accepted. Ignoring drops the whole answer, including leaves already
            // filled in, and so looks like a lost request.
            if (note) *note = freq_writes_ == FreqWrites::ignore ? "frequency ignored" : "frequency refused";
            if (freq_writes_ == FreqWrites::ignore) return std::nullopt;
            got["error"] = 403;
          } else if (leaf == "freq" && v.is_number_integer() && v.get<long long>() > 0 &&
                     v.get<long long>() < 3000000) {
            // Only integers from 1 to 2999999 kHz get here. A null or any other value falls to the
            // next branch and is treated as a query.
            c.freq_khz = static_cast<long>(v.get<long long>());
            if (note) *note = "tuned to " + std::to_string(c.freq_khz) + " kHz";
            got[leaf] = freq_khz(c);
          } else if (leaf == "freq")
            got[leaf] = freq_khz(c);
          else if (leaf == "rf_level")
            got[leaf] = std::round(rf * 10) / 10;
          else if (leaf == "rf_quality")
            got[leaf] = t < c.dropout_until ? 0 : c.quality;
          else if (leaf == "af_peak")
            got[leaf] = std::round(af_at(c, *i, t) * 10) / 10;
          else if (leaf == "mute")
            got[leaf] = c.muted;
          else if (leaf == "warnings")
            got[leaf] = t < c.dropout_until ? Json::array({"rf_low"}) : Json::array();
        } else {
          if (leaf == "bat_gauge")
            got[leaf] = std::lround(c.gauge);
          else if (leaf == "bat_lifetime")
            got[leaf] = std::lround(c.minutes);
          else if (leaf == "bat_type")
            got[leaf] = c.bat_type;
          else if (leaf == "bat_state")
            got[leaf] = "ok";
        }
      }
      // A known channel with no known leaf still appears, as an empty object.
      sec[key] = std::move(got);
    }
    out[section] = std::move(sec);
  }
  return out.dump();
}

// Builds the message pushed to subscribers, in the same shape and rounding as the answer to a
// query. The frequency is included only when it serves as a time mark.
std::string Unit::v1_update(double t) const {
  Json m = Json::object();
  for (size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    Json rx{{"rf_level", std::round(rf_at(c, i, t) * 10) / 10},
            {"rf_quality", t < c.dropout_until ? 0 : c.quality},
            {"af_peak", std::round(af_at(c, i, t) * 10) / 10}};
    if (stamp_) rx["freq"] = freq_khz(c);
    m["rx" + std::to_string(i + 1)] = std::move(rx);
  }
  return Json{{"m", std::move(m)}}.dump();
}

HttpAnswer Unit::answer_v2(const std::string& method, const std::string& path, const std::string& authorization,
                           double t, std::string* note, const std::string& body) {
  // Comes before any look at the path, so even an unknown path gets 401. The header must match to
  // the letter, including the word "Basic", and deny refuses the right password too.
  if (behaviour_ == Behaviour::deny || authorization != "Basic " + base64(user_ + ":" + pass_)) {
    if (note) *note = "refused " + path;
    return {401, "{\"error\": \"unauthorized\"}"};
  }
  const size_t count = channels_.size();
  std::string rest;
  if (method == "PUT" && path == "/api/device/identification") {
    // The body is not looked at; each such request counts.
    ++identifies_;
    if (note) *note = "identify";
    return {200, "{}"};
  }
  if (method == "PUT") {
    if (auto n = wire_of(path, "/api/rf/channels/", &rest, count); n && rest.empty()) {
      // Both settings act before the body is parsed, so even a malformed body gets 403 or 200
      // here. Unlike v1, an ignored write is answered as if it had worked.
      if (freq_writes_ == FreqWrites::refuse) return {403, "{\"error\": \"frequency refused\"}"};
      if (freq_writes_ == FreqWrites::ignore) return {200, "{}"};
      const Json req = Json::parse(body, nullptr, false);
      // find() is only for objects; for anything else end() merely gives f a value of the right
      // type, and the next line tests is_object() first.
      const auto f = req.is_object() ? req.find("frequency") : req.end();
      if (!req.is_object() || f == req.end() || !f->is_number_integer() || f->get<long long>() <= 0) return {400, "{}"};
      channels_[*n].freq_khz = static_cast<long>(f->get<long long>());
      if (note) *note = "tuned to " + std::to_string(channels_[*n].freq_khz) + " kHz";
      return {200, "{}"};
    }
  }
  // PUT requests that matched nothing above end here as 405, not 404.
  if (method != "GET") return {405, "{}"};
  if (path == "/api/device/identity") {
    Json j{{"product", model_}};
    if (!serial_.empty()) j["serial"] = serial_;
    return {200, j.dump()};
  }
  if (path == "/api/device/state") return {200, "{\"state\": \"running\"}"};
  // An index out of range or an unknown ending falls through to the 404 at the end.
  if (auto n = wire_of(path, "/api/channel/", &rest, count)) {
    const Channel& c = channels_[*n];
    if (rest.empty()) return {200, Json{{"name", c.name}, {"mute", c.muted}}.dump()};
    if (rest == "/level") return {200, Json{{"value", std::round(af_at(c, *n, t) * 10) / 10}}.dump()};
    // Rounded to whole dB, where v1 gives tenths: -58.46 reads -58 here and -58.5 there.
    if (rest == "/signalStrengthIndicator") return {200, Json{{"value", std::round(rf_at(c, *n, t))}}.dump()};
    if (rest == "/signalQualityIndicator") return {200, Json{{"value", t < c.dropout_until ? 0 : c.quality}}.dump()};
    if (rest == "/mute") return {200, Json{{"mute", c.muted}}.dump()};
    if (rest == "/warnings") return {200, "[]"};
  }
  // A transmitter's number is that of its channel, so its battery comes from the same entry.
  if (auto n = wire_of(path, "/api/transmitters/", &rest, count)) {
    const Channel& c = channels_[*n];
    if (rest == "/battery")
      return {200, Json{{"gauge", std::lround(c.gauge)}, {"lifetime", std::lround(c.minutes)}}.dump()};
    if (rest.empty()) return {200, Json{{"type", "SKM"}}.dump()};
  }
  if (auto n = wire_of(path, "/api/rf/channels/", &rest, count); n && rest.empty())
    return {200, Json{{"frequency", freq_khz(channels_[*n])}}.dump()};
  return {404, "{}"};
}

void Unit::check(const Event& e) const {
  static const std::vector<std::string> kinds = {"rf_dropout", "mute", "battery", "name", "silent", "password"};
  if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end())
    throw ScenarioError(e.where + ".kind: an SSC unit knows rf_dropout, mute, battery, name, silent and password");
  if (e.kind == "password") {
    // Called for its check alone; the value is read again in apply().
    text_key(e.args, "password", "", e.where);
    return;
  }
  // silent concerns the whole unit and names no channel.
  if (e.kind != "silent") {
    const int ch = int_key(e.args, "ch", 1, e.where, 1, 4);
    // Must be refused here, because apply() uses the number as an index without testing it.
    if (static_cast<size_t>(ch) > channels_.size()) throw ScenarioError(e.where + ".ch: the unit has no such channel");
  }
}

void Unit::apply(const Event& e, double t) {
  if (e.kind == "password") {
    pass_ = e.args.value("password", pass_);  // the operator changed it on the receiver
    return;
  }
  if (e.kind == "silent") {
    const double d = e.args.value("duration", 0.0);
    // Without a positive duration the unit stays silent for good, as t never gets to 1e300.
    silent_until_ = d > 0 ? t + d : 1e300;
    return;
  }
  // Events count channels from 1 and the vector from 0, so a missing "ch" means the first entry.
  Channel& c = channels_[static_cast<size_t>(e.args.value("ch", 1) - 1)];
  if (e.kind == "rf_dropout")
    c.dropout_until = t + e.args.value("duration", 5.0);
  else if (e.kind == "mute")
    c.muted = e.args.value("on", true);
  else if (e.kind == "battery") {
    // Either value may be given alone; the other keeps its present reading.
    c.gauge = e.args.value("gauge", c.gauge);
    c.minutes = e.args.value("minutes", c.minutes);
  } else if (e.kind == "name")
    c.name = e.args.value("name", c.name);
}

}  // namespace tess::sim::sennheiser_ssc
