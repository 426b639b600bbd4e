/*
 * Builds a simulated unit from its scenario definition, then answers text commands, produces meter
 * lines and plays timed events against that state. from_def fills the fields and rejects bad
 * input; after it, the channel and bay lists keep their size. handle and apply change the state
 * and return framed lines, and sending them is left to the caller. Time comes in as an argument in
 * seconds, so drains, dropouts and charging are worked out on demand from stored start or end
 * times. check belongs before apply, which reads event arguments without testing them.
 */
#include "sim/shure/shure_unit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace tess::sim::shure {

namespace {

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can hold. The length stays the same, which lets handle use an offset found in the
// upper-cased message on the original.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& hay, const char* needle) {
  return hay.find(needle) != std::string::npos;
}

// Runs of whitespace collapse here, so handle goes back to the raw message where the spacing
// inside a name matters.
std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Signs and the empty string fail, so together with a length limit at the call this keeps
// std::stoi and std::stol from throwing.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Fills with zeros to at least width digits: pad(5, 3) gives "005". Negative values become 0, and
// a value wider than width is written in full, not cut.
std::string pad(long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*ld", width, std::max(0L, v));
  return buf;
}

int clamp_int(double v, int lo, int hi) {
  return static_cast<int>(std::clamp(std::lround(v), long(lo), long(hi)));
}

// Default channel count of a model, from its family name.
int default_channels(const std::string& m) {
  struct Row {
    const char* prefix;
    int n;
  };
  static const Row rows[] = {{"AD4Q", 4}, {"AD4D", 2},  {"ULXD4Q", 4}, {"ULXD4D", 2}, {"SLXD4D", 2},
                             {"P10T", 2}, {"AD610", 2}, {"ADXR", 4},   {"ADTQ", 4},   {"ADTD", 2}};
  for (const auto& r : rows) {
    // rfind from position 0 can match at the start alone, which makes this a prefix test. The
    // prefixes are upper case, so m must be too.
    if (m.rfind(r.prefix, 0) == 0) return r.n;
  }
  return 1;
}

int default_bays(const std::string& m) {
  if (contains(m, "SBC450")) return 4;
  if (contains(m, "SBC840") || contains(m, "SBC800") || contains(m, "SBRC")) return 8;
  return 2;
}

// The end is exclusive: at t equal to until the state is already off. A default of -1 is therefore
// off from scenario time 0 onwards.
bool on(double until, double t) {
  return t < until;
}

// A key that is either a count or a list of objects ("channels": 2 or "channels": [{...}]),
// as a list of 1 to 16 objects (a count gives empty ones).
Json object_list(const Json& unit, const std::string& key, int def, const std::string& where) {
  Json list = unit.contains(key) ? unit[key] : Json(def);
  if (list.is_number_integer()) {
    // Wrapping the count in a one-key object lets int_key handle the 1 to 16 range, for the
    // default as well as for a count from the scenario.
    const int n = int_key(Json{{key, list}}, key, def, where, 1, 16);
    list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json::object());
  }
  if (!list.is_array() || list.empty() || list.size() > 16) {
    throw ScenarioError(where + "." + key + ": expected a count or a list of 1 to 16 " + key);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object())
      throw ScenarioError(where + "." + key + "[" + std::to_string(i) + "]: expected an object");
  }
  return list;
}

// Slow, deterministic movement around a value, different per channel.
double wobble(double t, int n, double depth, double speed) {
  // The result stays within plus or minus depth. The 1.7 per channel shifts the phase so that
  // channels do not move in step, and the same t and n give the same value again.
  return depth * std::sin(t * speed + n * 1.7);
}

}  // namespace

// Text outside the brackets is discarded. For example "x< GET 1 ALL >< GE" yields "GET 1 ALL" and
// leaves "< GE" in buf, so the caller must append new bytes to the same buffer.
std::vector<std::string> take_messages(std::string& buf) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t lt = buf.find('<', pos);
    if (lt == std::string::npos) {
      pos = buf.size();
      break;
    }
    const size_t gt = buf.find('>', lt + 1);
    if (gt == std::string::npos) {
      pos = lt;
      break;
    }
    std::string m = buf.substr(lt + 1, gt - lt - 1);
    const auto b = m.find_first_not_of(" \t\r\n");
    const auto e = m.find_last_not_of(" \t\r\n");
    // A blank message such as "< >" is passed on as an empty string, which handle answers with
    // ERR.
    out.push_back(b == std::string::npos ? std::string() : m.substr(b, e - b + 1));
    pos = gt + 1;
  }
  buf.erase(0, pos);
  if (buf.size() > 4096) buf.clear();  // an unclosed "<" that never ends
  return out;
}

// The order of the steps matters: the model decides kind, layout and default counts, the stamp
// check needs kind and layout, and name_limit reads model_ while the channels are parsed.
Unit Unit::from_def(const UnitDef& def) {
  const Json& j = def.def;
  const std::string& w = def.where;
  only_keys(j,
            {"id", "family", "model", "device_id", "cid", "ip", "port", "channels", "bays", "layout", "slp",
             "sweep_probe", "stamp", "freq_writes"},
            w);
  Unit u;
  u.id_ = def.id;
  u.model_ = text_key(j, "model", "", w);
  if (u.model_.empty() || u.model_.size() > 40) throw ScenarioError(w + ".model: expected a model name");
  const std::string m = upper(u.model_);
  u.device_id_ = text_key(j, "device_id", def.id, w);
  // The id is written inside {} in replies and inside comma-separated (key=value) pairs in
  // slp_attributes, so these characters would break one or the other.
  if (u.device_id_.empty() || u.device_id_.size() > 31 || u.device_id_.find_first_of("<>{}(),") != std::string::npos) {
    throw ScenarioError(w + ".device_id: 1 to 31 characters without <>{}(),");
  }
  u.cid_ = upper(text_key(j, "cid", "", w));
  // An empty cid is allowed and is left out of slp_attributes. The test covers length and
  // character set, not where the hyphens stand.
  if (!u.cid_.empty()) {
    const bool ok = u.cid_.size() == 36 && std::all_of(u.cid_.begin(), u.cid_.end(),
                                                       [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
    if (!ok) throw ScenarioError(w + ".cid: expected 36 characters of hexadecimal digits and hyphens");
  }
  u.ip_ = text_key(j, "ip", "", w);
  if (u.ip_.empty()) throw ScenarioError(w + ".ip: every unit needs its address");
  u.port_ = int_key(j, "port", 2202, w, 0, 65535);
  // A model that matches neither group keeps the default kind, receiver.
  if (contains(m, "SBC") || contains(m, "SBRC") || contains(m, "CHARGER")) {
    u.kind_ = Kind::charger;
  } else if (contains(m, "P10") || contains(m, "PSM1000") || contains(m, "ADTQ") || contains(m, "ADTD")) {
    u.kind_ = Kind::transmitter;
  }
  const std::string layout = text_key(j, "layout", "", w);
  // A layout given in the scenario wins over the model prefix. Without one, "AD4Q" becomes axient,
  // "ULXD4" ulxd and "SLXD4D" short_numeric.
  if (layout == "axient" || (layout.empty() && m.rfind("AD", 0) == 0)) {
    u.layout_ = Layout::axient;
  } else if (layout == "ulxd" || (layout.empty() && m.rfind("ULX", 0) == 0)) {
    u.layout_ = Layout::ulxd;
  } else if (layout == "short" || layout.empty()) {
    u.layout_ = Layout::short_numeric;
  } else {
    throw ScenarioError(w + ".layout: expected \"axient\", \"ulxd\" or \"short\"");
  }
  const std::string slp = text_key(j, "slp", "full", w);
  if (slp == "full") {
    u.slp_ = SlpAnswer::full;
  } else if (slp == "addr8") {
    u.slp_ = SlpAnswer::addr8;
  } else if (slp == "standard") {
    u.slp_ = SlpAnswer::standard;
  } else if (slp == "off") {
    u.slp_ = SlpAnswer::off;
  } else {
    throw ScenarioError(w + ".slp: expected \"full\", \"addr8\", \"standard\" or \"off\"");
  }
  u.sweep_probe_ = bool_key(j, "sweep_probe", true, w);
  u.freq_writes_ = freq_writes_key(j, w);
  u.stamp_ = bool_key(j, "stamp", false, w);
  // A stamp is split over RF and quality, and the axient sample is the one layout that writes
  // quality. Other kinds of unit send no samples at all.
  if (u.stamp_ && (u.layout_ != Layout::axient || u.kind_ != Kind::receiver)) {
    throw ScenarioError(w + ".stamp: stamped meters need a receiver with the axient layout");
  }

  if (u.kind_ == Kind::charger) {
    const Json bays = object_list(j, "bays", default_bays(m), w);
    for (size_t i = 0; i < bays.size(); ++i) {
      const std::string bw = w + ".bays[" + std::to_string(i) + "]";
      only_keys(bays[i], {"present", "charge", "rate"}, bw);
      Bay b;
      b.n = static_cast<int>(i) + 1;
      b.present = bool_key(bays[i], "present", true, bw);
      // The default charge runs 20, 45, 70, 95 and starts over at the fifth bay. t0 stays 0, so
      // the charge is the value at scenario time 0.
      b.charge = num_key(bays[i], "charge", 20.0 + 25.0 * static_cast<double>(i % 4), bw, 0, 100);
      b.rate = num_key(bays[i], "rate", 1, bw, 0, 100);
      u.bays_.push_back(b);
    }
    // A charger leaves with channels_ empty, so the channel loops in changes and apply have
    // nothing to do for it.
    return u;
  }
  if (j.contains("bays")) throw ScenarioError(w + ".bays: only chargers have bays");

  const Json chans = object_list(j, "channels", default_channels(m), w);
  for (size_t i = 0; i < chans.size(); ++i) {
    const std::string cw = w + ".channels[" + std::to_string(i) + "]";
    const Json& c = chans[i];
    only_keys(c,
              {"name", "frequency", "rf_dbm", "audio_dbfs", "quality", "transmitter", "minutes", "full_minutes",
               "interference", "rf_mute", "power"},
              cw);
    Channel ch;
    ch.n = static_cast<int>(i) + 1;
    ch.name = text_key(c, "name", (u.kind_ == Kind::transmitter ? "IEM" : "CH") + std::to_string(ch.n), cw);
    const double mhz = num_key(c, "frequency", 470.0 + 0.5 * static_cast<double>(i), cw, 0, 3000);
    // Rounding is needed because most MHz fractions are inexact in binary; truncating a product
    // just below a whole number would lose 1 kHz.
    ch.freq_khz = std::lround(mhz * 1000);
    ch.rf_dbm = num_key(c, "rf_dbm", -60, cw, -128, 0);
    ch.audio_dbfs = num_key(c, "audio_dbfs", -24, cw, -120, 0);
    ch.quality = int_key(c, "quality", 5, cw, 0, 5);
    // Gives a QUAL query a value to report before the first call of samples.
    ch.shown_quality = ch.quality;
    ch.transmitter = bool_key(c, "transmitter", true, cw);
    ch.full_minutes = num_key(c, "full_minutes", 480, cw, 1, 65000);
    // full_minutes has to be read first, as it is the default here: a battery without "minutes"
    // starts full.
    ch.minutes = num_key(c, "minutes", ch.full_minutes, cw, 0, 65000);
    ch.interference = bool_key(c, "interference", false, cw);
    // Interference set in the scenario counts as already reported, so the first call of changes
    // does not announce it.
    ch.reported_interference = ch.interference;
    ch.rf_mute = bool_key(c, "rf_mute", false, cw);
    ch.power = text_key(c, "power", "10", cw);
    // The level is sent as a bare word without braces, so a space in it would split it in two for
    // the reader.
    if (ch.power.empty() || ch.power.size() > 8 || ch.power.find_first_of(" <>{}") != std::string::npos) {
      throw ScenarioError(cw + ".power: expected a short level word such as \"10\"");
    }
    if (ch.name.find_first_of("<>{}") != std::string::npos) throw ScenarioError(cw + ".name: no <>{} in a name");
    if (ch.name.size() > u.name_limit()) {
      throw ScenarioError(cw + ".name: at most " + std::to_string(u.name_limit()) + " characters on a " + u.model_);
    }
    u.channels_.push_back(ch);
  }
  // Left at -1, the stored bars would differ from any real value and the first call of changes
  // would report every receiver channel.
  for (auto& c : u.channels_) c.reported_bars = bars_for(c, 0);
  return u;
}

// Counted in bytes. from_def rejects a longer name, while SET CHAN_NAME cuts it to this length.
size_t Unit::name_limit() const {
  return upper(model_).rfind("AD", 0) == 0 ? 31 : 8;
}

std::string Unit::framed(const std::string& words) const {
  return "< " + report_word() + " " + words + " >\r\n";
}

// Returns null when no channel has the number, 0 included. The pointer leads into channels_, so it
// holds as long as that list is not resized.
Channel* Unit::channel(int n) {
  for (auto& c : channels_) {
    if (c.n == n) return &c;
  }
  return nullptr;
}

Bay* Unit::bay(int n) {
  for (auto& b : bays_) {
    if (b.n == n) return &b;
  }
  return nullptr;
}

// Interpolates linearly between the two ends of a drain. A drain from 480 to 0 minutes over 60
// seconds that starts at t = 100 gives 240 at t = 130. Without a drain, or up to its start, the
// stored minutes apply; afterwards drain_to holds. The check for drain_over <= 0 also keeps the
// division from dividing by zero.
double Unit::minutes_at(const Channel& c, double t) {
  if (c.drain_t0 < 0 || t <= c.drain_t0) return c.minutes;
  if (c.drain_over <= 0 || t >= c.drain_t0 + c.drain_over) return c.drain_to;
  return c.drain_from + (c.drain_to - c.drain_from) * (t - c.drain_t0) / c.drain_over;
}

int Unit::bars_for(const Channel& c, double t) {
  if (!c.transmitter) return 255;
  const double m = minutes_at(c, t);
  if (m <= 0) return 0;
  // Rounds up, so 240 of 480 minutes is 2.5 and shows 3 bars, and one last minute still shows 1.
  // The upper clamp covers run times above full_minutes.
  return std::clamp(static_cast<int>(std::ceil(5.0 * m / c.full_minutes)), 1, 5);
}

// Builds the report lines for one property, or for the whole set with "ALL". handle uses it for
// queries and for confirming writes, and changes and apply use it for unasked reports, so the
// formats stay the same on each path.
std::vector<std::string> Unit::channel_props(const Channel& c, const std::string& prop, double t) const {
  const std::string n = std::to_string(c.n);
  std::vector<std::string> out;
  auto add = [&](const std::string& p, const std::string& v) { out.push_back(framed(n + " " + p + " " + v)); };
  const bool all = prop == "ALL";
  if (all || prop == "CHAN_NAME") {
    add("CHAN_NAME", kind_ == Kind::transmitter ? c.name : "{" + c.name + "}");
  }
  if (all || prop == "FREQUENCY") add("FREQUENCY", pad(c.freq_khz, 7));
  if (kind_ == Kind::transmitter) {
    if (all || prop == "RF_MUTE") add("RF_MUTE", c.rf_mute ? "ON" : "OFF");
    if (all || prop == "RF_TX_LVL") add("RF_TX_LVL", c.power);
    return out;
  }
  const long minutes = c.transmitter ? std::lround(minutes_at(c, t)) : 65535;
  // A single query is answered under the name it used, so TX_BATT_BARS comes back as TX_BATT_BARS.
  // ALL settles on one name for each value.
  if (all || prop == "BATT_BARS" || prop == "TX_BATT_BARS") add(all ? "BATT_BARS" : prop, pad(bars_for(c, t), 3));
  if (all || prop == "BATT_RUN_TIME" || prop == "TX_BATT_MINS" || prop == "TX_BATT_RUN_TIME") {
    add(all ? "BATT_RUN_TIME" : prop, pad(minutes, 5));
  }
  if (layout_ == Layout::axient) {
    if (all || prop == "QUAL" || prop == "CHAN_QUALITY")
      add(all ? "QUAL" : prop, pad(c.transmitter ? c.shown_quality : 255, 3));
    if (all || prop == "INT_DET") add("INT_DET", c.interference || on(c.interference_until, t) ? "DETECTED" : "NONE");
    if (all || prop == "SLOT_STATUS")
      out.push_back(framed(n + " SLOT_STATUS 1 " + (c.transmitter ? "LINKED.ACTIVE" : "EMPTY")));
    if (all || prop == "SLOT_SHOWLINK_STATUS")
      out.push_back(framed(n + " SLOT_SHOWLINK_STATUS 1 " + (c.transmitter ? "5" : "0")));
  }
  // Nothing was added, so the property is unknown or does not belong to this layout, such as QUAL
  // on a ulxd unit.
  if (out.empty()) out.push_back("< ERR >\r\n");
  return out;
}

std::vector<std::string> Unit::bay_props(const Bay& b, const std::string& prop, double t) const {
  const std::string n = std::to_string(b.n);
  std::vector<std::string> out;
  auto add = [&](const std::string& p, const std::string& v) { out.push_back(framed(n + " " + p + " " + v)); };
  // rate is per minute and t in seconds, hence the 60. A bay at 20 with rate 1 and t0 = 0 stands
  // at 30 when t = 600, which shows 2 bars and 70 minutes to full.
  const double charge = b.present ? std::min(100.0, b.charge + b.rate * (t - b.t0) / 60.0) : 0;
  const bool all = prop == "ALL";
  if (all || prop == "BATT_DETECTED") add("BATT_DETECTED", b.present ? "YES" : "NO");
  // Rounded down, so 99.6 reads 099 and agrees with the CHARGING state below, which turns to FULL
  // at 100.
  if (all || prop == "BATT_CHARGE") add("BATT_CHARGE", pad(b.present ? std::lround(std::floor(charge)) : 255, 3));
  if (all || prop == "BATT_BARS") add("BATT_BARS", pad(b.present ? clamp_int(std::ceil(charge / 20.0), 0, 5) : 255, 3));
  if (all || prop == "BATT_STATE") add("BATT_STATE", !b.present ? "EMPTY" : charge >= 100 ? "FULL" : "CHARGING");
  if (all || prop == "BATT_TIME_TO_FULL") {
    // The test for rate > 0 avoids a division by zero; a bay that does not charge reports 0, as an
    // empty one does. Part minutes round up.
    const long ttf = b.present && b.rate > 0 ? std::lround(std::ceil((100 - charge) / b.rate)) : 0;
    add("BATT_TIME_TO_FULL", pad(ttf, 5));
  }
  if (out.empty()) out.push_back("< ERR >\r\n");
  return out;
}

// Turns one message into a Reply. Queries and refusals go to the sender, while accepted name and
// frequency writes go to to_all so that other connections learn of them too. Keywords are matched
// without regard to case.
Reply Unit::handle(const std::string& message, double t) {
  Reply r;
  const auto w = words_of(message);
  auto err = [&] { r.to_sender.push_back("< ERR >\r\n"); };
  if (w.size() < 2) {
    err();
    return r;
  }
  const std::string verb = upper(w[0]);
  const std::string what = upper(w[1]);
  if (verb == "GET" && w.size() == 2) {
    if (what == "DEVICE_ID" || what == "DEVICE_NAME") {
      r.to_sender.push_back(framed(what + " {" + device_id_ + "}"));
    } else if (what == "MODEL") {
      r.to_sender.push_back(framed("MODEL {" + model_ + "}"));
    } else {
      err();
    }
    return r;
  }
  // Three digits at most keeps std::stoi in range. Index 0 passes here and stands for the whole
  // unit in a GET.
  if (!all_digits(what) || what.size() > 3 || w.size() < 3) {
    err();
    return r;
  }
  const int n = std::stoi(what);
  const std::string prop = upper(w[2]);

  if (verb == "SET") {
    if (prop == "METER_RATE" && w.size() >= 4 && all_digits(w[3]) && w[3].size() <= 5) {
      const int rate = std::stoi(w[3]);
      // 0 is accepted, and so is anything from 100 up to the five digits tested above; 1 to 99
      // gets ERR.
      if (rate != 0 && rate < 100) {
        err();
        return r;
      }
      // The new rate is handed to the caller and not kept in the unit. Other kinds get 0 because
      // samples returns nothing for them, though the confirmation below still repeats the
      // requested rate.
      r.meter_rate = kind_ == Kind::receiver ? rate : 0;
      r.to_sender.push_back(framed("METER_RATE " + pad(rate, 5)));
      return r;
    }
    if (prop == "FLASH" && w.size() >= 4) {
      const std::string state = upper(w[3]);
      if (state != "ON" && state != "OFF") {
        err();
        return r;
      }
      // FLASH changes no state: it is confirmed and noted for the console. Index 0 is confirmed
      // without a channel number.
      r.to_sender.push_back(n == 0 ? framed("FLASH " + state) : framed(what + " FLASH " + state));
      r.note = "FLASH " + state + (n == 0 ? std::string() : " on channel " + std::to_string(n));
      return r;
    }
    if (prop == "FREQUENCY" && kind_ != Kind::charger) {
      Channel* c = channel(n);
      // Tested before the arguments are, so under this setting even a malformed frequency write
      // gets no answer.
      if (freq_writes_ == FreqWrites::ignore) {
        r.note = "frequency ignored";
        return r;
      }
      if (!c || w.size() < 4 || !all_digits(w[3]) || w[3].size() > 7 || freq_writes_ == FreqWrites::refuse) {
        err();
        return r;
      }
      // The argument is already in kHz; at most seven digits fit a long.
      c->freq_khz = std::stol(w[3]);
      r.to_all = channel_props(*c, "FREQUENCY", t);
      r.note = "channel " + std::to_string(n) + " tuned to " + std::to_string(c->freq_khz) + " kHz";
      return r;
    }
    if (prop == "CHAN_NAME" && kind_ != Kind::charger) {
      Channel* c = channel(n);
      // The rest of the message after the keyword, braces taken off.
      const size_t at = upper(message).find("CHAN_NAME");
      // The name is cut from the raw message because w has lost its inner spacing. 9 is the length
      // of "CHAN_NAME", and the words before it are SET and a number, so the first match is the
      // keyword.
      std::string name = message.substr(at + 9);
      const auto b = name.find('{'), e = name.rfind('}');
      if (b != std::string::npos && e != std::string::npos && e > b) name = name.substr(b + 1, e - b - 1);
      const auto nb = name.find_first_not_of(' '), ne = name.find_last_not_of(' ');
      name = nb == std::string::npos ? "" : name.substr(nb, ne - nb + 1);
      // The unit keeps plain printable text only, so its reports always frame.
      const bool printable = std::all_of(name.begin(), name.end(), [](unsigned char ch) {
        return ch >= 0x20 && ch < 0x7F && ch != '<' && ch != '>' && ch != '{' && ch != '}';
      });
      if (!c || name.empty() || !printable) {
        err();
        return r;
      }
      c->name = name.substr(0, name_limit());
      // The cut can end on a space: with a limit of 8, "Guitars Left" becomes "Guitars " and is
      // trimmed to "Guitars".
      c->name.erase(c->name.find_last_not_of(' ') + 1);
      r.to_all = channel_props(*c, "CHAN_NAME", t);
      r.note = "channel " + std::to_string(n) + " named \"" + c->name + "\"";
      return r;
    }
    err();
    return r;
  }
  if (verb != "GET") {
    err();
    return r;
  }
  if (kind_ == Kind::charger) {
    if (n == 0) {
      for (const auto& b : bays_) {
        auto p = bay_props(b, prop, t);
        r.to_sender.insert(r.to_sender.end(), p.begin(), p.end());
      }
    } else if (Bay* b = bay(n)) {
      r.to_sender = bay_props(*b, prop, t);
    } else {
      err();
    }
  } else if (n == 0) {
    // The unit's own lines come first, and the properties of each channel follow in channel order.
    if (prop == "ALL") {
      r.to_sender.push_back(framed("DEVICE_ID {" + device_id_ + "}"));
      r.to_sender.push_back(framed("MODEL {" + model_ + "}"));
    }
    for (const auto& c : channels_) {
      auto p = channel_props(c, prop, t);
      r.to_sender.insert(r.to_sender.end(), p.begin(), p.end());
    }
  } else if (Channel* c = channel(n)) {
    r.to_sender = channel_props(*c, prop, t);
  } else {
    err();
  }
  return r;
}

// Not a plain read: each call moves the stamp sequence on and updates shown_quality, so call it
// once per meter tick. Dropout takes precedence over clip, and stamping then replaces RF and
// quality, even during a dropout.
std::vector<std::string> Unit::samples(double t, std::vector<Stamp>* stamps) {
  std::vector<std::string> out;
  if (kind_ != Kind::receiver) return out;
  for (auto& c : channels_) {
    const bool dropout = on(c.dropout_until, t) || !c.transmitter;
    double rf = dropout ? -115 : c.rf_dbm + wobble(t, c.n, 1.5, 0.9);
    double audio = dropout ? -120
                   : on(c.clip_until, t)
                       ? 0
                       : c.audio_dbfs + wobble(t, c.n, 6, 2.3) - 4 * std::fabs(std::sin(t * 0.37 + c.n));
    int quality = dropout ? 0 : c.quality;
    if (stamp_) {
      // The index runs 0 to 89 and is split into 18 RF steps and 5 quality values. Index 37 gives
      // an RF of -88 + 1 = -87 dBm and a quality of 1 + 2 = 3. The sequence advances even if
      // stamps is null.
      const int idx = static_cast<int>(c.stamp_seq++ % STAMP_CYCLE);
      rf = STAMP_RF_LOW_DBM + idx % STAMP_RF_STEPS;
      quality = 1 + idx / STAMP_RF_STEPS;
      if (stamps) stamps->push_back({c.n, idx});
    }
    c.shown_quality = quality;
    const std::string n = std::to_string(c.n);
    std::string line;
    switch (layout_) {
      case Layout::axient: {
        // Levels are sent as offsets from -120, so -60 dBm reads 060. With audio at -24 the peak
        // reads 096 and the RMS, placed 8 dB lower, 088.
        const std::string rssi = pad(clamp_int(rf + 120, 0, 120), 3);
        const std::string peak = pad(clamp_int(audio + 120, 0, 120), 3);
        const std::string rms = pad(clamp_int(audio + 112, 0, 120), 3);
        line = "SAMPLE " + n + " ALL " + pad(quality, 2) + " " + rms + " " + peak + " " + peak + " " +
               (dropout ? "XX" : "AB") + " 05 " + rssi + " 05 " + rssi;
        break;
      }
      case Layout::ulxd: {
        // The antenna is picked from the time in half-second steps: one step in three shows XB,
        // the others AX, shifted by channel number.
        const std::string ant = dropout ? "XX" : (static_cast<long>(t * 2 + c.n) % 3 == 0 ? "XB" : "AX");
        // This layout has other offsets: -60 dBm reads 068 and audio at -24 reads 026. Audio below
        // -50 bottoms out at 000.
        line = "SAMPLE " + n + " ALL " + ant + " " + pad(clamp_int(rf + 128, 0, 128), 3) + " " +
               pad(clamp_int(audio + 50, 0, 50), 3);
        break;
      }
      case Layout::short_numeric: {
        const std::string peak = pad(clamp_int(audio + 120, 0, 120), 3);
        line = "SAMPLE " + n + " ALL " + peak + " " + peak + " " + pad(clamp_int(rf + 120, 0, 120), 3);
        break;
      }
    }
    out.push_back("< " + line + " >\r\n");
  }
  return out;
}

// Compares current values with those last reported and stores the new ones, so a change is
// returned by one call and not repeated. The caller has to deliver the result to every connection,
// since a lost report does not come again.
std::vector<std::string> Unit::changes(double t) {
  std::vector<std::string> out;
  for (auto& c : channels_) {
    if (kind_ == Kind::receiver) {
      const int bars = bars_for(c, t);
      // The bars trigger both reports; run time that falls without crossing a bar is not sent.
      // Losing the transmitter counts as a change too, as the bars go to 255.
      if (bars != c.reported_bars) {
        c.reported_bars = bars;
        auto p = channel_props(c, "BATT_BARS", t);
        auto m = channel_props(c, "BATT_RUN_TIME", t);
        out.insert(out.end(), p.begin(), p.end());
        out.insert(out.end(), m.begin(), m.end());
      }
    }
    const bool intf = c.interference || on(c.interference_until, t);
    if (layout_ == Layout::axient && kind_ == Kind::receiver && intf != c.reported_interference) {
      c.reported_interference = intf;
      auto p = channel_props(c, "INT_DET", t);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

// Changes nothing: the key readers are called for the errors they throw and their results are
// mostly dropped. Their defaults match the ones apply uses, so keep the two in step.
void Unit::check(const Event& e) const {
  const Json& a = e.args;
  const std::string& w = e.where;
  static const std::vector<std::string> base = {"at", "unit", "kind"};
  auto keys = [&](std::vector<std::string> more) {
    more.insert(more.end(), base.begin(), base.end());
    only_keys(a, more, w);
  };
  auto need_channel = [&](bool zero_ok) {
    // Where 0 is allowed, a missing channel means all of them. Otherwise the default of -1 marks
    // the key as missing, apart from any number in the range 1 to 16.
    const int ch = int_key(a, "ch", zero_ok ? 0 : -1, w, zero_ok ? 0 : 1, 16);
    if (ch < 0) throw ScenarioError(w + ".ch: this event needs a channel");
    if (ch > static_cast<int>(channels_.size())) {
      throw ScenarioError(w + ".ch: " + id_ + " has " + std::to_string(channels_.size()) + " channels");
    }
  };
  const std::string& k = e.kind;
  if (k == "reboot") {
    keys({"duration"});
    num_key(a, "duration", 10, w, 0, 3600);
  } else if (k == "silent") {
    keys({"duration"});
    num_key(a, "duration", 0, w, 0, 1e7);
  } else if (k == "change_address") {
    keys({"ip"});
    if (text_key(a, "ip", "", w).empty()) throw ScenarioError(w + ".ip: the new address is missing");
  } else if (k == "bay") {
    // The bay event has to come before the general refusal for chargers below, which would
    // otherwise reject it. The three kinds above it apply to every unit.
    if (kind_ != Kind::charger) throw ScenarioError(w + ".kind: only a charger has bays");
    keys({"bay", "present", "charge"});
    const int b = int_key(a, "bay", 0, w, 1, 16);
    if (b == 0 || b > static_cast<int>(bays_.size())) throw ScenarioError(w + ".bay: no such bay on " + id_);
    bool_key(a, "present", true, w);
    num_key(a, "charge", 0, w, 0, 100);
  } else if (kind_ == Kind::charger) {
    throw ScenarioError(w + ".kind: \"" + k + "\" does not apply to a charger");
  } else if (k == "battery_drain") {
    keys({"ch", "to_minutes", "over"});
    need_channel(true);
    num_key(a, "to_minutes", 0, w, 0, 65000);
    num_key(a, "over", 60, w, 0, 1e7);
  } else if (k == "rf_dropout" || k == "clip" || k == "interference") {
    keys({"ch", "duration"});
    need_channel(true);
    num_key(a, "duration", 3, w, 0, 1e7);
  } else if (k == "frequency") {
    keys({"ch", "mhz"});
    need_channel(false);
    if (!a.contains("mhz")) throw ScenarioError(w + ".mhz: the new frequency is missing");
    num_key(a, "mhz", 0, w, 0, 3000);
  } else if (k == "mute") {
    if (kind_ != Kind::transmitter) throw ScenarioError(w + ".kind: only an in-ear transmitter mutes its RF");
    keys({"ch", "on"});
    need_channel(true);
    bool_key(a, "on", true, w);
  } else if (k == "transmitter") {
    keys({"ch", "on"});
    need_channel(true);
    bool_key(a, "on", true, w);
  } else {
    throw ScenarioError(w + ".kind: unknown event \"" + k + "\"");
  }
}

// Kinds without a branch here, such as reboot, alter nothing in the unit and yield just what
// changes finds.
std::vector<std::string> Unit::apply(const Event& e, double t) {
  std::vector<std::string> out;
  const Json& a = e.args;
  const int ch = a.value("ch", 0);
  auto each = [&](auto&& fn) {
    for (auto& c : channels_) {
      if (ch == 0 || c.n == ch) fn(c);
    }
  };
  if (e.kind == "battery_drain") {
    each([&](Channel& c) {
      // The current run time must be taken before the drain fields are overwritten. A new drain
      // halfway through one from 480 to 0 then starts at 240 instead of jumping back.
      c.minutes = minutes_at(c, t);
      c.drain_t0 = t;
      c.drain_from = c.minutes;
      c.drain_to = a.value("to_minutes", 0.0);
      c.drain_over = a.value("over", 60.0);
    });
  } else if (e.kind == "rf_dropout") {
    // A duration of 0 has no effect, as the state ends at the moment it starts. The end needs no
    // event, because samples compares the times.
    each([&](Channel& c) { c.dropout_until = t + a.value("duration", 3.0); });
  } else if (e.kind == "clip") {
    each([&](Channel& c) { c.clip_until = t + a.value("duration", 3.0); });
  } else if (e.kind == "interference") {
    each([&](Channel& c) { c.interference_until = t + a.value("duration", 3.0); });
  } else if (e.kind == "frequency") {
    each([&](Channel& c) {
      c.freq_khz = std::lround(a.value("mhz", 0.0) * 1000);
      auto p = channel_props(c, "FREQUENCY", t);
      out.insert(out.end(), p.begin(), p.end());
    });
  } else if (e.kind == "mute") {
    each([&](Channel& c) {
      c.rf_mute = a.value("on", true);
      auto p = channel_props(c, "RF_MUTE", t);
      out.insert(out.end(), p.begin(), p.end());
    });
  } else if (e.kind == "transmitter") {
    // No report is built here; on a receiver the changes call below sees the bars go to or from
    // 255 and sends it.
    each([&](Channel& c) { c.transmitter = a.value("on", true); });
  } else if (e.kind == "bay") {
    if (Bay* b = bay(a.value("bay", 0))) {
      b->present = a.value("present", true);
      b->charge = a.value("charge", b->present ? 10.0 : 0.0);
      // Restarts the charging clock. With the old t0, the new charge would at once gain everything
      // since the earlier start.
      b->t0 = t;
      out = bay_props(*b, "ALL", t);
    }
  }
  // Runs after the event so that its immediate effects, such as INT_DET, go out together with it.
  // Changes pending on other channels are collected as well.
  auto more = changes(t);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The function name is the model plus _RX or _TX, so a receiver "AD4Q" gives "AD4Q_RX". A charger
// gets no suffix.
std::string Unit::slp_attributes() const {
  std::string fctn = model_;
  if (kind_ == Kind::receiver) fctn += "_RX";
  if (kind_ == Kind::transmitter) fctn += "_TX";
  std::string s = "(acn-fctn=" + fctn + "),(acn-uacn=" + device_id_ + ")";
  if (!cid_.empty()) s += ",(acn-cid=" + cid_ + ")";
  return s;
}

}  // namespace tess::sim::shure
