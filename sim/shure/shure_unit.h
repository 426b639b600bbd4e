// One simulated Shure unit: its state and the replies of its 2202 text protocol, with no
// sockets, so every reply can be checked on its own.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim::shure {

enum class Kind { receiver, transmitter, charger };
enum class Layout { axient, ulxd, short_numeric };
// standard: the URL alone, the attributes only to an Attribute Request.
enum class SlpAnswer { full, addr8, standard, off };

struct Channel {
  int n = 1;
  std::string name;
  long freq_khz = 0;
  double rf_dbm = -60;
  double audio_dbfs = -20;
  int quality = 5;
  int shown_quality = 5;    // what the meter stream carried last; the QUAL reply agrees with it
  bool transmitter = true;  // a body pack or handheld is linked
  double minutes = 480;     // battery run time left
  double full_minutes = 480;
  bool interference = false;
  bool rf_mute = false;      // in-ear transmitter
  std::string power = "10";  // in-ear transmitter, mW
  // Timed states, in scenario seconds; a state is on while t < until.
  double dropout_until = -1, clip_until = -1, interference_until = -1;
  double drain_t0 = -1, drain_from = 0, drain_to = 0, drain_over = 0;
  int reported_bars = -1;
  bool reported_interference = false;
  long stamp_seq = 0;
};

struct Bay {
  int n = 1;
  bool present = true;
  double charge = 50;
  double rate = 1;  // percent per minute while charging
  double t0 = 0;    // scenario time the charge value belongs to
};

// What one command caused: replies for the sender, reports for every connection, and a new
// meter rate for the sender's connection (-1: unchanged).
struct Reply {
  std::vector<std::string> to_sender;
  std::vector<std::string> to_all;
  int meter_rate = -1;
  std::string note;  // a line for the simulator's console, empty for none
};

// One stamped meter value: the sample of channel ch carried stamp index idx.
struct Stamp {
  int ch;
  int idx;
};

// Stamped samples carry their index as (RF, quality): RF steps of 1 dBm from
// STAMP_RF_LOW_DBM, which stays above the default low-RF alert (a meter of 25, -88.75 dBm),
// so stamped channels measure the meter path without flapping "low RF".
inline constexpr int STAMP_RF_LOW_DBM = -88;
inline constexpr int STAMP_RF_STEPS = 18;
inline constexpr int STAMP_CYCLE = STAMP_RF_STEPS * 5;
// The stamp index a reading of (rf_level on the 0-100 meter, quality) carries.
inline constexpr int stamp_index(int rf_level, int quality) {
  return (quality - 1) * STAMP_RF_STEPS + (rf_level + 2) / 4 - (STAMP_RF_LOW_DBM + 95);
}

class Unit {
 public:
  // Reads a unit object of a scenario; throws ScenarioError naming the bad key.
  static Unit from_def(const UnitDef& def);

  // Handles one message (the text between "<" and ">", trimmed) at scenario time t.
  Reply handle(const std::string& message, double t);
  // The meter messages one stream tick sends (receivers only), framed; stamps, when the
  // unit is stamped, tell which index each channel's sample carried.
  std::vector<std::string> samples(double t, std::vector<Stamp>* stamps = nullptr);
  // Reports of values that changed by themselves (battery bars, interference), framed.
  std::vector<std::string> changes(double t);
  // Applies a unit event (battery, dropout, clip, ...); returns reports for every connection.
  std::vector<std::string> apply(const Event& e, double t);
  // Throws ScenarioError when the event cannot apply to this unit.
  void check(const Event& e) const;

  const std::string& id() const { return id_; }
  const std::string& model() const { return model_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& cid() const { return cid_; }
  Kind kind() const { return kind_; }
  Layout layout() const { return layout_; }
  const std::string& ip() const { return ip_; }
  void set_ip(const std::string& ip) { ip_ = ip; }
  int port() const { return port_; }
  SlpAnswer slp() const { return slp_; }
  bool stamped() const { return stamp_; }
  bool answers_sweep_probe() const { return sweep_probe_; }
  const std::vector<Channel>& channels() const { return channels_; }
  const std::vector<Bay>& bays() const { return bays_; }

  // The SLP attribute text of the unit: "(acn-fctn=...),(acn-uacn=...),(acn-cid=...)".
  std::string slp_attributes() const;

  // Battery bars of a run time (0 to 5; 255 without a transmitter).
  static int bars_for(const Channel& c, double t);
  static double minutes_at(const Channel& c, double t);

 private:
  std::string framed(const std::string& words) const;
  std::string report_word() const { return kind_ == Kind::transmitter ? "REPORT" : "REP"; }
  std::vector<std::string> channel_props(const Channel& c, const std::string& prop, double t) const;
  std::vector<std::string> bay_props(const Bay& b, const std::string& prop, double t) const;
  Channel* channel(int n);
  Bay* bay(int n);
  size_t name_limit() const;

  std::string id_, model_, device_id_, cid_, ip_;
  int port_ = 2202;
  Kind kind_ = Kind::receiver;
  Layout layout_ = Layout::short_numeric;
  SlpAnswer slp_ = SlpAnswer::full;
  FreqWrites freq_writes_ = FreqWrites::accept;
  bool stamp_ = false;
  bool sweep_probe_ = true;
  std::vector<Channel> channels_;
  std::vector<Bay> bays_;
};

// Cuts a byte stream into messages the way the gear reads it: text between "<" and ">";
// a partial message stays in buf; a buffer without "<" that grows past 4096 bytes is dropped.
std::vector<std::string> take_messages(std::string& buf);

}  // namespace tess::sim::shure
