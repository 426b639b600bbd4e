/*
 * Cuts a byte stream into angle-bracketed messages, applies messages to a ShureDevice, and builds
 * the commands that go the other way. Bytes go through parse_stream; handle_message then splits a
 * message into words and passes it to the meter, identity or channel-property branch. The channel
 * records are the shared state: channel creates them on first mention, and peak hold and ShowLink
 * work from what earlier messages left there. Broken numbers and missing values throw
 * std::invalid_argument, so a caller must expect a message to be applied only in part.
 */
#include "backends/shure/shure_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "backends/channel_record.h"
#include "backends/peak_hold.h"
#include "backends/shure/shure_models.h"
#include "core/text.h"

namespace tess::backends::shure {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void broken(const char* what) {
  throw std::invalid_argument(what);
}

long long need_int(const std::vector<std::string>& w, size_t i, const char* what) {
  if (i >= w.size()) broken(what);
  auto v = parse_int(w[i]);
  if (!v) broken(what);
  return *v;
}

// Maps floor to floor + span onto 0 to 100 and truncates: for RF, -80 dBm gives (-80 + 95) / 25 *
// 100 = 60. The clamping is done while the value is still a double, because casting one that int
// cannot hold is undefined.
int meter_from(double value_dbm_or_db, double floor, double span) {
  const double v = (value_dbm_or_db - floor) / span * 100.0;
  if (!(v > 0)) return 0;
  if (v >= 100) return 100;
  return static_cast<int>(v);
}

int rf_meter(long long rf_dbm) {
  return meter_from(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM - ULXD_RF_MIN_DBM);
}

// The release is worked out from the level stored in the record and the time of the previous
// update, so aud_ts must not be replaced before _peak_hold has used it.
void audio_update(ShureChannel& c, double db, double now) {
  const int instant = meter_from(db, -50.0, 50.0);
  const double prev = c.rec.audio_level.number().value_or(0.0);
  c.rec.audio_level = _peak_hold(prev, c.aud_ts, instant, now);
  c.aud_ts = now;
}

Num bounded_level(long long v, long long lo, long long hi) {
  return v >= lo && v <= hi ? Num(v) : Num::na();
}

// The layout is chosen by shape, not by model: a non-numeric fourth word means antenna, RF, audio;
// a numeric one means the long layout from 12 words up, else audio first and RF last. All numbers
// are parsed before the channel is looked up, so a bad sample neither creates a channel nor
// changes one.
void handle_sample(ShureDevice& dev, const std::vector<std::string>& w, double now) {
  if (w.size() < 6 || upper(w[2]) != "ALL") return;
  const bool numeric3 = all_digits(w[3]);
  long long rf_dbm = 0;
  double audio_db = 0;
  Num q = Num::na();
  std::optional<std::string> antenna;
  const long long chn = need_int(w, 1, "sample channel");
  if (w.size() >= 12 && numeric3) {
    // Axient Digital: quality, audio peak, RSSI of both antennas.
    const long long quality = need_int(w, 3, "sample quality");
    const long long peak = need_int(w, 5, "sample peak");
    const long long a = need_int(w, 9, "sample rssi a"), b = need_int(w, 11, "sample rssi b");
    // The stronger antenna counts: raw 040 and 035 give 40 - 120 = -80 dBm. The 18-digit limit in
    // parse_int keeps these subtractions from overflowing.
    rf_dbm = std::max(a, b) - 120;
    audio_db = static_cast<double>(peak) - 120;
    q = bounded_level(quality, 0, 5);
  } else if (!numeric3) {
    // ULX-D: antenna indicator, RF, audio.
    const long long rf = need_int(w, 4, "sample rf"), audio = need_int(w, 5, "sample audio");
    rf_dbm = rf - 128;
    audio_db = static_cast<double>(audio) - 50;
    antenna = clean_reply_text(upper(w[3]));
  } else {
    const long long peak = need_int(w, 3, "sample peak"), rf = need_int(w, 5, "sample rf");
    audio_db = static_cast<double>(peak) - 120;
    rf_dbm = rf - 120;
  }
  ShureChannel* c = channel(dev, chn);
  if (!c) broken("sample channel out of range");
  c->rec.rf_dbm = rf_dbm;
  // An "XX" antenna word forces the bar to 0 however high the RF number is; rf_dbm still keeps
  // that number.
  c->rec.rf_level = antenna && *antenna == "XX" ? 0 : rf_meter(rf_dbm);
  if (antenna) c->rec.antenna = *antenna;
  c->rec.q_level = q;
  audio_update(*c, audio_db, now);
  c->rec.online = true;
}

void set_text_field(std::string& field, std::string_view msg, std::string_view keyword) {
  field = value_after(msg, keyword);
}

std::string frequency_text(const std::string& word) {
  auto v = parse_int(word);
  if (!v) return clean_reply_text(word);
  return khz_text(*v);
}

void handle_channel_property(ShureDevice& dev, const std::vector<std::string>& w, std::string_view msg) {
  auto chn = parse_int(w[1]);
  if (!chn) broken("channel number");
  if (w.size() < 3) broken("channel property");
  // This creates a new channel before the value is checked, so a throw further down leaves it in
  // place with its initial values.
  ShureChannel* c = channel(dev, *chn);
  if (!c) broken("channel out of range");
  ChannelRecord& r = c->rec;
  const std::string prop = upper(w[2]);
  auto word3 = [&]() -> const std::string& {
    if (w.size() < 4) broken("missing value");
    return w[3];
  };
  if (prop == "CHAN_NAME") {
    r.name = value_after(msg, "CHAN_NAME");
  } else if (prop == "FREQUENCY") {
    r.frequency = frequency_text(word3());
    // The digit count is kept, leading zeros included, so that frequency_command can pad to it:
    // "0578350" stores 7. A word with a sign or letters leaves the earlier width alone.
    if (!word3().empty() &&
        std::all_of(word3().begin(), word3().end(), [](unsigned char d) { return std::isdigit(d); }))
      c->freq_digits = word3().size();
  } else if (prop == "BATT_BARS" || prop == "TX_BATT_BARS") {
    r.battery = bounded_level(need_int(w, 3, "bars"), 0, 5);
  } else if (prop == "BATT_RUN_TIME" || prop == "TX_BATT_RUN_TIME" || prop == "TX_BATT_MINS") {
    auto v = parse_int(word3());
    r.battery_runtime = v ? bounded_level(*v, 0, 65532) : Num::na();
  } else if (prop == "BATT_TIME_TO_FULL") {
    if (auto v = parse_int(word3())) r.time_to_full = *v;
  } else if (prop == "QUAL" || prop == "CHAN_QUALITY") {
    r.q_level = bounded_level(need_int(w, 3, "quality"), 0, 5);
  } else if (prop == "SLOT_STATUS") {
    if (w.size() < 5) broken("slot status");
    // Once MAX_SLOTS slots are held, only known ones are updated, which bounds the map.
    if (c->slots.size() < MAX_SLOTS || c->slots.count(w[3])) {
      const std::string state = clean_reply_text(upper(w[4]));
      c->slots[clean_reply_text(w[3])] = state;
      if (state == "LINKED.ACTIVE") c->active_slot = clean_reply_text(w[3]);
    }
    _refresh_showlink(*c);
  } else if (prop == "SLOT_SHOWLINK_STATUS") {
    if (w.size() < 5) broken("slot showlink");
    if (auto v = parse_int(w[4]); v && (c->showlink.size() < MAX_SLOTS || c->showlink.count(w[3])))
      c->showlink[clean_reply_text(w[3])] = *v;
    _refresh_showlink(*c);
  } else if (prop == "INT_DET") {
    r.interference = upper(word3()) == "DETECTED";
  } else if (prop == "RF_MUTE") {
    const bool on_air = upper(word3()) != "ON";
    r.iem = true;
    r.on_air = on_air;
    r.rf_level = on_air ? 100 : 0;
  } else if (prop == "RF_TX_LVL") {
    r.iem = true;
    r.tx_power = clean_reply_text(word3()) + " mW";
    r.battery = Num::na();
    r.q_level = Num::na();
    r.online = true;
  } else if (prop == "BATT_DETECTED") {
    const std::string det = clean_reply_text(upper(word3()));
    r.detected = det;
    if (det == "NO") {
      r.name = "Bay " + std::to_string(*chn) + " (Empty)";
      r.battery = Num::na();
      r.charge_percent = 0;
      r.charge_status = "Empty";
      r.online = false;
    } else {
      r.name = "Bay " + std::to_string(*chn);
      r.online = true;
    }
  } else if (prop == "BATT_CHARGE") {
    const long long v = need_int(w, 3, "charge");
    // Out of range gives null here, unlike bounded_level, which gives N/A.
    r.charge_percent = v >= 0 && v <= 100 ? Num(v) : Num::null();
  } else if (prop == "BATT_STATE") {
    r.charge_status = clean_reply_text(word3());
  }
}

}  // namespace

std::string command(const std::vector<std::string>& words) {
  std::string out = "< ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  out += " >\r\n";
  return out;
}

std::optional<std::string> frequency_command(int ch, long long hz, std::size_t digits) {
  if (ch < 1 || hz <= 0 || hz % 1000 != 0) return std::nullopt;
  std::string khz = std::to_string(hz / 1000);
  const std::size_t width = digits == 0 ? 6 : digits;
  // 512600000 Hz becomes "512600", which width 7 pads to "0512600"; a longer number is refused,
  // not cut. The check must come before the padding, whose unsigned subtraction would wrap.
  if (khz.size() > width) return std::nullopt;
  khz.insert(0, width - khz.size(), '0');
  return command({"SET", std::to_string(ch), "FREQUENCY", khz});
}

std::string command(std::initializer_list<std::string_view> words) {
  std::vector<std::string> w;
  for (auto s : words) w.emplace_back(s);
  return command(w);
}

std::vector<std::string> parse_stream(std::string& buffer, std::string_view incoming) {
  buffer.reserve(buffer.size() + incoming.size());
  for (char c : incoming)
    if (static_cast<unsigned char>(c) < 0x80) buffer.push_back(c);
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t open = buffer.find('<', pos);
    if (open == std::string::npos) {
      pos = buffer.size();  // nothing here can start a message
      break;
    }
    const size_t close = buffer.find('>', open + 1);
    if (close == std::string::npos) {
      // The opening bracket stays in the buffer so that a later read can finish the message.
      pos = open;
      break;
    }
    out.emplace_back(core::trim_view(std::string_view(buffer).substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  buffer.erase(0, pos);
  // If the cut removes the opening bracket, the next call drops the tail up to the next bracket it
  // finds.
  if (buffer.size() > STREAM_BUFFER_MAX) buffer.erase(0, buffer.size() - STREAM_BUFFER_KEEP);
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<long long> parse_int(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  const bool neg = !w.empty() && w.front() == '-';
  if (neg) w.remove_prefix(1);
  if (!all_digits(w)) return std::nullopt;
  while (w.size() > 1 && w.front() == '0') w.remove_prefix(1);
  // Counted after leading zeros are gone. 18 digits fit in long long, so neither from_chars nor
  // the negation can overflow.
  if (w.size() > 18) return std::nullopt;
  long long v = 0;
  std::from_chars(w.data(), w.data() + w.size(), v);
  return neg ? -v : v;
}

std::string clean_reply_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
    if (out.size() >= REPLY_TEXT_MAX) break;
  }
  return std::string(core::trim_view(out));
}

std::string value_after(std::string_view msg, std::string_view keyword) {
  const size_t open = msg.find('{');
  // A pair of braces wins over the keyword. The first closing brace ends the text, so "{{nested}}"
  // gives "{nested".
  if (open != std::string_view::npos) {
    const size_t close = msg.find('}', open + 1);
    if (close != std::string_view::npos)
      return clean_reply_text(core::trim_view(msg.substr(open + 1, close - open - 1)));
  }
  // The search runs on an upper-cased copy but the cut is made in the original, so the value keeps
  // its letter case; keyword itself must be upper case.
  const std::string up = upper(std::string(msg));
  const size_t at = up.find(keyword);
  if (at == std::string::npos) return "";
  return clean_reply_text(core::trim_view(msg.substr(at + keyword.size())));
}

ShureChannel* channel(ShureDevice& dev, long long ch) {
  // Checked before the cast to int, so that a huge number cannot wrap onto a valid channel.
  if (ch < 1 || ch > MAX_CHANNEL) return nullptr;
  const int n = static_cast<int>(ch);
  auto it = dev.channels.find(n);
  if (it != dev.channels.end()) return &it->second;
  ShureChannel c;
  c.rec.name = "Ch " + std::to_string(n);
  c.rec.frequency = "---.--- MHz";
  c.rec.battery = Num::na();
  c.rec.rf_level = 0;
  c.rec.audio_level = 0;
  c.rec.q_level = Num::na();
  c.rec.online = true;
  return &dev.channels.emplace(n, std::move(c)).first->second;
}

// An active slot with a stored value decides alone, even when that value is out of range.
// Otherwise exactly one slot must hold a value from 1 to 5; two such slots are ambiguous and give
// null.
void _refresh_showlink(ShureChannel& ch) {
  std::optional<long long> v;
  if (auto it = ch.showlink.find(ch.active_slot); !ch.active_slot.empty() && it != ch.showlink.end()) {
    v = it->second;
  } else {
    int in_range = 0;
    for (const auto& [slot, value] : ch.showlink)
      if (value >= 1 && value <= 5) {
        ++in_range;
        v = value;
      }
    if (in_range != 1) v.reset();
  }
  ch.rec.showlink = v && *v >= 1 && *v <= 5 ? Num(*v) : Num::null();
}

void handle_message(ShureDevice& dev, std::string_view msg, double now) {
  const std::vector<std::string> w = split_words(msg);
  if (w.empty()) return;
  const std::string type = upper(w[0]);
  if (type == "ERR") return;
  // Done before the type dispatch, so a REPORT whose other words are bad or missing still replaces
  // a placeholder model.
  if (type == "REPORT" && is_generic_model(dev.model)) dev.model = "P10T";
  if (type == "SAMPLE") return handle_sample(dev, w, now);
  if (w.size() < 2) return;
  const std::string second = upper(w[1]);
  // Both replies write device_id, so the later one wins and the bays are counted from it.
  if (second == "DEVICE_ID" || second == "DEVICE_NAME") {
    set_text_field(dev.device_id, msg, second);
    if (!dev.num_bays_locked) dev.num_bays = recalculate_num_bays(dev.model, dev.device_id);
  } else if (second == "MODEL") {
    const std::string m = value_after(msg, "MODEL");
    if (!m.empty() && upper(m) != "ERROR") dev.model = m;
    if (!dev.num_bays_locked) dev.num_bays = recalculate_num_bays(dev.model, dev.device_id);
  } else {
    handle_channel_property(dev, w, msg);
  }
}

}  // namespace tess::backends::shure
