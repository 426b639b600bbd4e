/*
 * Turns datagrams into channel records in three stages. fold_burst cuts a datagram into lines and
 * hands each to apply_line, which updates the fields its token names in a G3Raw kept by the caller
 * between bursts. finalize then derives a ChannelRecord from that accumulated state, and to_wire
 * gives it its key order. Nothing is stored here: the raw record, the calibration and the peaks
 * belong to the caller, who must not fold and finalize the same record from two threads at once.
 */
#include "backends/sennheiser_g3/g3_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "backends/channel_record.h"
#include "backends/text_util.h"

namespace tess::backends::sennheiser_g3 {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> words(const std::string& rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && blank(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !blank(rest[i])) ++i;
    // start equals i only when the text ended in blanks, so no empty word is stored.
    if (i > start) out.push_back(rest.substr(start, i - start));
  }
  return out;
}

// A whole word that is a decimal integer, optionally negative; nullopt otherwise (or when it
// does not fit, which no unit sends).
std::optional<long long> integer(const std::string& w) {
  long long v = 0;
  const char* end = w.data() + w.size();
  auto [p, ec] = std::from_chars(w.data(), end, v);
  // from_chars stops at the first character it cannot use, so "12x" fails on p != end, while a
  // number too large for long long shows in ec.
  if (ec != std::errc() || p != end || w.empty() || w[0] == '+') return std::nullopt;
  return v;
}

bool all_digits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Words that are not integers are skipped instead of failing the line: "12 x 40" gives 12 and 40.
std::vector<long long> integer_words(const std::string& rest) {
  std::vector<long long> out;
  for (const auto& w : words(rest))
    if (auto v = integer(w)) out.push_back(*v);
  return out;
}

// Rounds halves to the even neighbour (the default rounding mode) and clamps to 0..100.
int meter(double v) {
  // Clamping before the cast keeps a huge reading inside the range of int.
  return static_cast<int>(std::clamp(std::nearbyint(v), 0.0, 100.0));
}

}  // namespace

std::string g3_command(std::string_view w) {
  return std::string(w) + "\r";
}

std::string push_command(int interval) {
  return g3_command("Push " + std::to_string(interval) + " 100 1");
}

// Each branch checks its data before it writes, so a false return leaves raw as it was. A bare
// "Name" therefore cannot wipe a name already known.
bool apply_line(G3Raw& raw, const std::string& token, const std::string& rest) {
  if (token == "Name") {
    if (rest.empty()) return false;
    raw.name = rest;
    return true;
  }
  if (token == "Frequency") {
    const auto w = words(rest);
    // The digit check comes first because integer alone would accept a negative frequency.
    if (w.empty() || !all_digits(w[0])) return false;
    const auto khz = integer(w[0]);
    if (!khz) return false;
    raw.freq_khz = *khz;
    raw.frequency = khz_text(*khz);
    return true;
  }
  if (token == "Squelch") {
    if (rest.empty()) return false;
    raw.squelch = rest;
    return true;
  }
  if (token == "Mute") {
    const auto w = words(rest);
    if (w.empty()) return false;
    // Any first word other than "0" counts as muted.
    raw.mute = w[0] != "0";
    return true;
  }
  if (token == "RF") {
    const auto w = words(rest);
    if (w.empty()) return false;
    const auto v = integer(w[0]);
    if (!v) return false;
    raw.rf_raw = *v;
    return true;
  }
  if (token == "RF1" || token == "RF2") {
    const auto v = integer_words(rest);
    if (v.empty()) return false;
    raw.ant[token] = *std::max_element(v.begin(), v.end());
    return true;
  }
  if (token == "AF") {
    const auto v = integer_words(rest);
    if (v.empty()) return false;
    // Four or more integers mark an in-ear transmitter, and a later, shorter line does not clear
    // the mark. "AF 90 0 94 0" gives max(90, 0) = 90; the words after the second are left out.
    if (v.size() >= 4) {
      raw.iem = true;
      raw.af_raw = std::max(v[0], v[1]);
    } else {
      raw.af_raw = *std::max_element(v.begin(), v.end());
    }
    return true;
  }
  if (token == "Bat") {
    const auto w = words(rest);
    if (w.empty()) return false;
    // A value such as "?" or "-5" clears the earlier reading, yet the line still counts as
    // applied.
    if (!all_digits(w[0])) {
      raw.bat_raw = std::nullopt;
    } else {
      // Digits beyond what fits are a full battery like any value above 100.
      const long long b = std::min<long long>(integer(w[0]).value_or(100), 100);
      // Adding 0.5 before truncating rounds halves up: 70 / 20 + 0.5 = 4.0 gives 4 bars, 5 / 20 +
      // 0.5 = 0.75 gives 0.
      raw.bat_raw = static_cast<int>(static_cast<double>(b) / 20.0 + 0.5);
    }
    return true;
  }
  if (token == "Msg") {
    if (rest.empty()) return false;
    raw.msg = rest;
    // Worked out anew for each Msg line, so "Msg OK" ends an earlier RF_Mute.
    raw.rf_mute = rest.find("RF_Mute") != std::string::npos;
    return true;
  }
  return false;
}

BurstResult fold_burst(G3Raw& raw, std::string_view datagram) {
  BurstResult r;
  const std::string text = latin1_to_utf8(datagram);
  size_t at = 0;
  // The last line needs no CR: end falls back to the text's size, and at then passes it, which
  // ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\r', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || (line[0] >= '0' && line[0] <= '9')) continue;
    size_t cut = 0;
    while (cut < line.size() && !blank(line[cut])) ++cut;
    const std::string token = line.substr(0, cut);
    std::string rest;
    // Joining the words with single spaces turns "5    dB" into "5 dB".
    for (const auto& w : words(line.substr(cut))) rest += (rest.empty() ? "" : " ") + w;
    if (!apply_line(raw, token, rest)) continue;
    r.got_data = true;
    if (token != "Name") r.hard = true;
  }
  return r;
}

ChannelRecord finalize(const G3Raw& raw, const G3Cal& cal, G3Peaks& peaks) {
  ChannelRecord c;
  c.audio_raw = true;
  c.squelch = raw.squelch;
  c.frequency = raw.frequency.value_or("---.--- MHz");
  c.online = true;
  c.q_level = Num::na();
  // An in-ear unit counts as transmitting whatever its readings; its audio is clamped but not
  // scaled by cal, and the peaks stay untouched.
  if (raw.iem) {
    c.name = raw.name.value_or("Sennheiser IEM");
    c.tx = true;
    c.iem = true;
    c.rf_level = Num::null();
    c.battery = Num::na();
    c.on_air = !raw.mute.value_or(false) && !raw.rf_mute;
    c.audio_level = static_cast<int>(std::clamp<long long>(raw.af_raw.value_or(0), 0, 100));
    return c;
  }
  const long long rf = raw.rf_raw.value_or(0), af = raw.af_raw.value_or(0);
  // A battery reading or a positive RF value is enough to show a transmitter, unless RF_Mute is
  // set. "RF -3" with no battery reading gives none.
  const bool present = !raw.rf_mute && (raw.bat_raw.has_value() || rf > 0);
  c.name = raw.name.value_or("Sennheiser");
  c.tx = present;
  c.on_air = !raw.rf_mute;
  if (present) {
    // The peaks take the raw readings, before scaling, so they are in the same unit as the
    // calibration points.
    peaks.rf = std::max(peaks.rf, rf);
    peaks.af = std::max(peaks.af, af);
    // With the default point, RF 56 gives 56 / 116 * 100 = 48.3, shown as 48.
    c.rf_level = meter(static_cast<double>(rf) / cal.rf_max * 100.0);
    c.audio_level = meter(static_cast<double>(af) / cal.af_max * 100.0);
    c.battery = raw.bat_raw ? Num(*raw.bat_raw) : Num::na();
  } else {
    c.rf_level = Num::null();
    c.audio_level = Num::null();
    c.battery = Num::na();
  }
  return c;
}

Json to_wire(const ChannelRecord& rec) {
  static constexpr Field IEM[] = {Field::audio_raw, Field::squelch, Field::name,   Field::frequency,
                                  Field::online,    Field::tx,      Field::iem,    Field::rf_level,
                                  Field::battery,   Field::q_level, Field::on_air, Field::audio_level};
  static constexpr Field RECEIVER[] = {Field::audio_raw,   Field::squelch, Field::name,   Field::frequency,
                                       Field::online,      Field::tx,      Field::on_air, Field::rf_level,
                                       Field::audio_level, Field::battery, Field::q_level};
  return to_json(rec, rec.iem.value_or(false) ? Layout(IEM) : Layout(RECEIVER));
}

}  // namespace tess::backends::sennheiser_g3
