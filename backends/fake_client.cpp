/*
 * Computes a demo status from the clock alone: status_at() turns a time in seconds into device and
 * channel records, and get_status() calls it with the current time. Nothing is stored between
 * calls, so the same time gives the same result. Sine waves move the levels, while windows counted
 * in whole seconds switch dropouts, peaks and an offline spell on and off.
 */
#include "backends/fake_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "backends/channel_record.h"

namespace tess::backends {
namespace {

struct DemoDevice {
  const char* ip;
  const char* model;
  const char* device_id;
  std::vector<const char*> names;
};

const DemoDevice DEVICES[] = {
    {"10.10.21.10", "AD4D", "AD4D A", {"Lead Vox", "Harmony Vox"}},
    {"10.10.19.78", "ULXD4Q", "ULXD4Q", {"Guitar Vox", "Keys Vox", "Bass Vox"}},
    {"10.10.20.40", "P10T", "PSM1000 Rack", {"Mix Left", "Mix Right"}},
    {"10.10.22.30", "SLXD4", "SLXD4 B", {"Host Mic"}},
};

int meter(double v) {
  return std::clamp(static_cast<int>(v), 0, 100);
}

// The % operator keeps the sign of a, so the extra step brings times before the epoch into 0 to m
// - 1: mod(-3, 40) goes from -3 to 37.
long long mod(long long a, long long m) {
  return ((a % m) + m) % m;
}

// The key orders the demo's records have always had.
constexpr Field MIC_LAYOUT[] = {Field::name,        Field::frequency, Field::online,          Field::rf_level,
                                Field::audio_level, Field::battery,   Field::battery_runtime, Field::q_level,
                                Field::rf_dbm,      Field::antenna};
constexpr Field IEM_LAYOUT[] = {Field::name,     Field::frequency, Field::iem,     Field::on_air,
                                Field::tx_power, Field::battery,   Field::q_level, Field::online};

}  // namespace

StatusMap FakeClient::get_status() {
  using namespace std::chrono;
  return status_at(duration<double>(system_clock::now().time_since_epoch()).count());
}

StatusMap FakeClient::status_at(double t) {
  const auto s = static_cast<long long>(std::floor(t));
  StatusMap out = Json::object();
  // The bound has to match the rows of DEVICES. The index also feeds the phase and the microphone
  // frequencies, so reordering rows changes both.
  for (int i = 0; i < 4; ++i) {
    const DemoDevice& d = DEVICES[i];
    const std::string model = d.model;
    const bool iem = model == "P10T";
    DeviceRecord dev{.ip = d.ip, .model = d.model, .device_id = d.device_id};
    // Offline for the last 10 of every 40 seconds: s = 75 leaves 35, so the device is off. Set
    // before the channel loop because microphone records copy it.
    dev.online = !(model == "SLXD4" && mod(s, 40) >= 30);
    for (int ch = 1; ch <= static_cast<int>(d.names.size()); ++ch) {
      ChannelRecord rec;
      rec.name = d.names[ch - 1];
      if (iem) {
        rec.frequency = std::to_string(560 + ch) + ".400 MHz";
        rec.iem = true;
        rec.on_air = !(ch == 2 && mod(s, 20) < 5);
        rec.tx_power = "100 mW";
        rec.battery = Num::na();
        rec.q_level = Num::na();
        rec.online = true;
        dev.channels.emplace_back(std::to_string(ch), std::move(rec));
        continue;
      }
      // Keeps the channels' waves out of step and also sets the frequency: ULXD4Q has i = 1, so
      // its channel 2 gets 4 and 510.150 MHz.
      const double ph = 2.0 * i + ch;
      double rf = 87 + 4 * std::sin(t / 17 + ph) + 1.2 * std::sin(t / 2.6 + ph);
      double af = 54 + 20 * std::fabs(std::sin(t / 1.9 + ph)) + 8 * std::sin(t / 0.7 + 1.7 * ph);
      int battery = 4;
      if (model == "ULXD4Q" && ch == 2 && mod(s, 28) < 4) rf = 11 + 4 * std::sin(3 * t);
      if (model == "ULXD4Q" && ch == 1) {
        battery = 1;
        if (mod(s, 18) < 3) af = 98 + std::sin(5 * t);
      }
      const int rf_level = meter(rf);
      rec.frequency = std::to_string(506 + static_cast<int>(ph)) + ".150 MHz";
      rec.online = dev.online;
      rec.rf_level = rf_level;
      rec.audio_level = meter(af);
      rec.battery = battery;
      rec.battery_runtime = battery * 90;
      // Without a dropout rf stays within 5.2 of 87, so the integer division gives AD4D a steady
      // 5, as in 90 / 20 + 1.
      rec.q_level = model == "AD4D" ? Num(std::clamp(static_cast<int>(rf) / 20 + 1, 1, 5)) : Num::na();
      // nearbyint rounds halves to the even neighbour under the default rounding mode.
      if (model == "ULXD4Q" || model == "SLXD4")
        rec.rf_dbm = static_cast<int>(std::nearbyint(-95 + rf_level / 100.0 * 25));
      if (model == "ULXD4Q") rec.antenna = rf_level < 15 ? "XX" : (ch == 1 ? "AX" : "XB");
      dev.channels.emplace_back(std::to_string(ch), std::move(rec));
    }
    out[d.ip] = to_json(dev, iem ? Layout(IEM_LAYOUT) : Layout(MIC_LAYOUT));
  }
  return out;
}

}  // namespace tess::backends
