/*
 * Models one two-channel receiver as bytes in and bytes out, with time passed in by the caller. A
 * request is recognised by its exact length, then its signature or length byte, then its type.
 * Configuration requests are answered directly, while a subscription only sets a deadline, and
 * meters() produces answers for a channel until that deadline passes. Events change the channel
 * state that the next answers are built from. check() must have accepted an event before apply()
 * gets it.
 */
#include "sim/sennheiser_3k/em3k_unit.h"

#include <algorithm>
#include <cmath>

namespace tess::sim::sennheiser_3k {
namespace {

constexpr unsigned char SIG[3] = {0x06, 0x12, 0x06};
// Asked at t = 10, a channel streams until 17; the renewal at 15 moves that to 22. If one renewal
// is lost, the stream pauses until the next.
constexpr double STREAM_FOR = 7.0;  // a subscription is renewed every 5 s

// Builds a zeroed answer with the type, the signature and the length, low byte first: 364 is
// 0x016C and is written as 6C 01. Callers fill in the rest at fixed offsets, so len must cover
// them.
std::string frame(int type, size_t len) {
  std::string a(len, '\0');
  a[0] = static_cast<char>(type);
  for (int i = 0; i < 3; ++i) a[1 + i] = static_cast<char>(SIG[i]);
  a[4] = static_cast<char>(len & 0xFF);
  a[5] = static_cast<char>(len >> 8);
  return a;
}

void put16(std::string& a, size_t at, unsigned v) {
  a[at] = static_cast<char>(v & 0xFF);
  a[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// The size is tested first, so a shorter datagram is never indexed past its end.
bool signed_request(std::string_view r) {
  return r.size() >= 4 && static_cast<unsigned char>(r[1]) == SIG[0] && static_cast<unsigned char>(r[2]) == SIG[1] &&
         static_cast<unsigned char>(r[3]) == SIG[2];
}

}  // namespace

Em3kUnit Em3kUnit::from_def(const UnitDef& def) {
  const Json& j = def.def;
  const std::string& w = def.where;
  only_keys(j, {"id", "family", "model", "ip", "port", "mcast_port", "reply_port", "multicast", "channels", "target"},
            w);
  Em3kUnit u;
  u.id_ = def.id;
  u.ip_ = text_key(j, "ip", "", w);
  if (u.ip_.empty()) throw ScenarioError(w + ".ip: every unit needs its address");
  u.port_ = int_key(j, "port", 8137, w, 1, 65535);
  u.mcast_port_ = int_key(j, "mcast_port", 8137, w, 1, 65535);
  u.reply_port_ = int_key(j, "reply_port", 8138, w, 1, 65535);
  u.multicast_ = bool_key(j, "multicast", true, w);
  u.target_ = text_key(j, "target", "", w);
  if (j.contains("channels")) {
    // The limit of two also keeps the index into ch_ below within its array. Channels left out
    // keep their default values.
    if (!j["channels"].is_array() || j["channels"].size() > 2)
      throw ScenarioError(w + ".channels: one or two channels");
    for (size_t i = 0; i < j["channels"].size(); ++i) {
      const Json& c = j["channels"][i];
      const std::string cw = w + ".channels[" + std::to_string(i) + "]";
      only_keys(c, {"name", "frequency", "rf_a", "rf_b", "af", "tx"}, cw);
      Em3kChannel& ch = u.ch_[i];
      ch.name = text_key(c, "name", "EM", cw);
      if (ch.name.size() > 8) throw ScenarioError(cw + ".name: at most 8 characters");
      // Rounded, not cut, because a product such as 614.15 * 1000 may land just under the whole
      // number; the result is 614150.
      ch.khz = std::lround(num_key(c, "frequency", 0, cw, 0, 2000) * 1000);
      ch.rf_a = int_key(c, "rf_a", 120, cw, 0, 65535);
      ch.rf_b = int_key(c, "rf_b", 90, cw, 0, 65535);
      ch.af = int_key(c, "af", 60, cw, 0, 150);
      ch.tx = bool_key(c, "tx", true, cw);
    }
  }
  return u;
}

void Em3kUnit::check(const Event& e) const {
  static const std::vector<std::string> kinds = {"tx_off", "tx_on", "peak", "silent", "reboot"};
  if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end())
    throw ScenarioError(e.where + ".kind: an EM 3732-II plays tx_off, tx_on, peak, silent, reboot");
  const int ch = e.args.value("channel", 1);
  if (ch != 1 && ch != 2) throw ScenarioError(e.where + ".channel: 1 or 2");
}

std::string Em3kUnit::config_answer(int ch) const {
  std::string a = frame(ch == 0 ? 2 : 7, 364);
  const auto khz = static_cast<uint32_t>(ch_[ch].khz);
  // Four bytes from offset 31, lowest first: 614150 is 0x00095F06 and goes out as 06 5F 09 00.
  for (int i = 0; i < 4; ++i) a[31 + i] = static_cast<char>((khz >> (8 * i)) & 0xFF);
  // The name field pads with "?" and ends at "<".
  std::string name = ch_[ch].name;
  // Names longer than 8 were refused on loading, so this only pads, and the replace below keeps
  // the answer at 364 bytes.
  name.resize(8, '?');
  a.replace(328, 8, name);
  a[336] = '<';
  return a;
}

std::string Em3kUnit::meter_answer(int ch, double t) const {
  const Em3kChannel& c = ch_[ch];
  std::string a = frame(ch == 0 ? 5 : 16, 91);
  // Runs between 0 and 1 and depends only on time and channel, so the same t gives the same bytes.
  // An rf_a of 120 moves between about 108 and 120, an af of 60 between 30 and 60. Adding ch keeps
  // the two channels out of step.
  const double wobble = std::fabs(std::sin(t * 2.3 + ch));
  a[47] = c.tx ? 0 : 1;
  put16(a, 56, c.tx ? static_cast<unsigned>(c.rf_a * (0.9 + 0.1 * wobble)) : 1);
  put16(a, 58, c.tx ? static_cast<unsigned>(c.rf_b * (0.9 + 0.1 * wobble)) : 1);
  a[60] = static_cast<char>(c.tx ? std::min(150, static_cast<int>(c.af * (0.5 + 0.5 * wobble))) : 0);
  a[62] = c.peak ? 1 : 0;
  return a;
}

std::vector<std::string> Em3kUnit::handle(std::string_view r, double t) {
  // An empty datagram gets type 0 and fails the length tests below, so r[4] is read only when
  // there are 44 bytes.
  const unsigned type = r.empty() ? 0 : static_cast<unsigned char>(r[0]);
  if (r.size() == 364 && signed_request(r)) {
    if (type == 0x01) return {config_answer(0)};
    if (type == 0x06) return {config_answer(1)};
  } else if (r.size() == 1399 && signed_request(r)) {
    if (type == 0x03) return {frame(4, 1399)};
    if (type == 0x08) return {frame(9, 1399)};
  } else if (r.size() == 44 && static_cast<unsigned char>(r[4]) == 44) {
    const std::string head(r.substr(0, 4));
    // Nothing is returned for a subscription; its effect shows in the next call of meters().
    if (head == std::string("\x01\x07\x01\x07", 4)) stream_until_[0] = t + STREAM_FOR;
    if (head == std::string("\x01\x10\x12\x06", 4)) stream_until_[1] = t + STREAM_FOR;
  }
  return {};
}

std::vector<std::string> Em3kUnit::meters(double t) {
  std::vector<std::string> out;
  for (int ch = 0; ch < 2; ++ch)
    if (t < stream_until_[ch]) out.push_back(meter_answer(ch, t));
  return out;
}

std::string Em3kUnit::apply(const Event& e) {
  // Events count channels from 1 and the array from 0. Only check() keeps the index in range, so
  // it has to run first.
  Em3kChannel& c = ch_[e.args.value("channel", 1) - 1];
  // The kinds silent and reboot change nothing in the channel; they only show up in the returned
  // text.
  if (e.kind == "tx_off")
    c.tx = false;
  else if (e.kind == "tx_on")
    c.tx = true;
  else if (e.kind == "peak")
    c.peak = e.args.value("on", true);
  return e.kind + " channel " + std::to_string(e.args.value("channel", 1));
}

}  // namespace tess::sim::sennheiser_3k
