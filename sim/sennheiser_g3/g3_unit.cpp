/*
 * Simulates the text protocol of one unit with no socket of its own: a definition becomes state,
 * datagrams and events change that state, and replies and meter bursts are built from it. A valid
 * Push request sets push_until_, and burst() yields text only while the time it is given lies
 * before that moment. Times come from the caller, so handle() and burst() must be fed from the
 * same clock. check() vets an event before apply() takes its arguments as they are. Nothing here
 * locks.
 */
#include "sim/sennheiser_g3/g3_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tess::sim::sennheiser_g3 {
namespace {

std::string line(const std::string& s) {
  return s + "\r";
}

}  // namespace

G3Unit G3Unit::from_def(const UnitDef& def) {
  const Json& j = def.def;
  const std::string& w = def.where;
  only_keys(j,
            {"id", "family", "model", "ip", "port", "name", "frequency", "bank", "channel", "rf", "af", "battery",
             "freq_writes", "tx", "squelch"},
            w);
  G3Unit u;
  u.id_ = def.id;
  u.model_ = text_key(j, "model", "EM 300 G3", w);
  // Either "IEM" anywhere or "SR" at the very start marks a transmitter. This must precede the
  // name, whose default depends on it, and it later picks the burst format.
  u.iem_ = u.model_.find("IEM") != std::string::npos || u.model_.rfind("SR", 0) == 0;
  u.ip_ = text_key(j, "ip", "", w);
  if (u.ip_.empty()) throw ScenarioError(w + ".ip: every unit needs its address");
  u.port_ = int_key(j, "port", 53212, w, 1, 65535);
  u.name_ = text_key(j, "name", u.iem_ ? "IEM" : "G3", w);
  if (u.name_.size() > 8) throw ScenarioError(w + ".name: at most 8 characters, as the unit's display");
  // MHz become whole kHz, so 542.9 gives 542900. Rounding matters because the binary product may
  // land just under the integer.
  u.khz_ = std::lround(num_key(j, "frequency", 542.9, w, 400, 1000) * 1000);
  u.freq_writes_ = freq_writes_key(j, w);
  u.bank_ = int_key(j, "bank", 1, w, 1, 20);
  u.channel_ = int_key(j, "channel", 1, w, 1, 99);
  u.rf_ = int_key(j, "rf", 60, w, 0, 200);
  u.af_ = int_key(j, "af", 40, w, 0, 200);
  u.battery_ = int_key(j, "battery", 100, w, -1, 100);
  u.tx_ = bool_key(j, "tx", true, w);
  u.squelch_ = text_key(j, "squelch", "5", w);
  return u;
}

void G3Unit::check(const Event& e) const {
  static const std::vector<std::string> kinds = {"tx_off", "tx_on", "set", "mute", "unmute", "silent", "reboot"};
  if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end())
    throw ScenarioError(e.where + ".kind: a G3 unit plays tx_off, tx_on, set, mute, unmute, silent, reboot");
  if (e.kind == "set") only_keys(e.args, {"at", "unit", "kind", "rf", "af", "battery", "name"}, e.where);
}

std::vector<std::string> G3Unit::handle(std::string_view datagram, double t) {
  std::vector<std::string> out;
  std::string d(datagram);
  // The real unit takes one command ended by CR; a line feed after it is refused.
  if (d.empty() || d.back() != '\r' || d.find('\n') != std::string::npos) return {line("Invalid command")};
  d.pop_back();
  const std::string cmd = d.substr(0, d.find(' '));
  if (cmd == "Name") {
    std::string padded = name_;
    padded.resize(8, ' ');
    out.push_back(line("Name " + padded));
  } else if (cmd == "Frequency") {
    // With a value it retunes (within the unit's range), then answers as the query does.
    long khz = 0;
    // "Frequency " is 10 characters, so only a longer text carries a value. A bad or out-of-range
    // number is refused even when writes are set to be ignored.
    if (d.size() > 10 && (std::sscanf(d.c_str(), "Frequency %ld", &khz) != 1 || khz < 400000 || khz > 1000000 ||
                          freq_writes_ == FreqWrites::refuse)) {
      out.push_back(line("Invalid command"));
      return out;
    }
    // An ignored write gets no reply at all and khz_ stays as it was.
    if (d.size() > 10 && freq_writes_ == FreqWrites::ignore) return out;
    if (d.size() > 10) khz_ = khz;
    out.push_back(
        line("Frequency " + std::to_string(khz_) + " " + std::to_string(bank_) + " " + std::to_string(channel_)));
  } else if (cmd == "Squelch") {
    out.push_back(line("Squelch " + squelch_));
  } else if (cmd == "Push") {
    int interval = 0, rate = 0, flag = 0;
    // The interval counts in tenths of a second: "Push 60 100 1" streams for 6 s, and anything
    // above 100 is held to 10 s. A renewal sets a new end time and does not add to the old one.
    if (std::sscanf(d.c_str(), "Push %d %d %d", &interval, &rate, &flag) == 3 && rate == 100 && interval > 0) {
      // The stream lasts a few seconds unless the request is renewed.
      push_until_ = t + std::min(interval, 100) / 10.0;
      out.push_back(line(d));
    } else {
      out.push_back(line("Invalid command"));
    }
  } else {
    out.push_back(line("Invalid command"));
  }
  return out;
}

std::string G3Unit::burst(double t) {
  if (!streaming(t)) return "";
  // Counts only bursts really sent, so the extra lines under "% 10 == 1" come with the 1st, 11th
  // and 21st. A new Push does not restart the count.
  ++bursts_;
  const double wobble = std::fabs(std::sin(t * 1.7));
  std::string b;
  if (iem_) {
    // With af_ 40 the left level moves between 24 and 40, and the right one stays 3 below it, down
    // to 0 at the least.
    const int l = static_cast<int>(af_ * (0.6 + 0.4 * wobble)), r = std::max(0, l - 3);
    b = line("AF " + std::to_string(l) + " 0 " + std::to_string(r) + " 0") + line("States 0 0") +
        line(tx_ ? "Msg OK" : "Msg RF_Mute") + line(std::string("Mute ") + (muted_ ? "1" : "0")) + line("Config 12");
    return b;
  }
  if (tx_) {
    // The floor of 1 keeps a live transmitter distinct from the "RF 0" sent when tx_ is off.
    const int rf = std::max(1, rf_ - static_cast<int>(3 * wobble));
    const int af = static_cast<int>(af_ * (0.5 + 0.5 * wobble));
    b = line("RF " + std::to_string(rf) + " 2 0") + line("AF " + std::to_string(af) + " " + std::to_string(af) + " 5") +
        line(battery_ < 0 ? "Bat ?" : "Bat " + std::to_string(battery_)) + line("Msg OK");
    if (bursts_ % 10 == 1) b += line("RF1 " + std::to_string(rf) + " 0") + line("RF2 " + std::to_string(rf - 2) + " 0");
  } else {
    b = line("RF 0 2 0") + line("AF 0 0 0") + line("Bat ?") + line("Msg RF_Mute");
  }
  if (bursts_ % 10 == 1) b += line("Squelch " + squelch_);
  return b;
}

std::string G3Unit::apply(const Event& e, double t) {
  (void)t;
  // silent and reboot pass check() but change nothing here; their kind is still returned.
  if (e.kind == "tx_off")
    tx_ = false;
  else if (e.kind == "tx_on")
    tx_ = true;
  else if (e.kind == "mute")
    muted_ = true;
  else if (e.kind == "unmute")
    muted_ = false;
  else if (e.kind == "set") {
    // Keys left out of the event keep their present value. The name is cut to 8 characters because
    // check() does not test its length.
    rf_ = e.args.value("rf", rf_);
    af_ = e.args.value("af", af_);
    battery_ = e.args.value("battery", battery_);
    name_ = e.args.value("name", name_).substr(0, 8);
  }
  return e.kind;
}

}  // namespace tess::sim::sennheiser_g3
