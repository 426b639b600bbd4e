// The G3 backend: one UDP socket on port 53212 for every unit, the receive thread, the
// discovery-then-poll thread and the poll thread that renews the push stream every second.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/device_table.h"
#include "backends/host_net.h"
#include "backends/sennheiser_g3/g3_protocol.h"
#include "core/thread_annotations.h"
#include "platform/run.h"

namespace tess::platform {
class UdpSocket;
}

namespace tess::backends::sennheiser_g3 {

using platform::UdpSocket;

struct G3Options {
  int port = G3_PORT;  // the units' port, and the one we bind
  int push_interval = G3_PUSH_INTERVAL;
  std::vector<std::string> ips;  // configured units; when given, no sweep runs
  bool sweep = true;             // false: only the configured units are asked
  double offline_after = G3_OFFLINE_AFTER;
  double poll_period = 1.0;
  double sweep_pause = 0.002;
  double sweep_wait = 1.5;
  double rediscover = 300.0;
  size_t max_unknown = 64;  // working records kept for senders nobody asked
  NetEnv net;               // unset members: the host's own
};

// The options from SENN_G3_PORT, SENN_G3_PUSH and SENNHEISER_G3_IPS.
G3Options g3_options_from_env();

class SennheiserG3Client : public Backend, public std::enable_shared_from_this<SennheiserG3Client> {
 public:
  SennheiserG3Client();
  explicit SennheiserG3Client(G3Options opts);
  ~SennheiserG3Client() override;

  StatusMap get_status() override;
  void start_polling() override;
  void stop_polling() override;
  bool identify(const std::string&, std::optional<int>) override { return false; }
  // "Frequency <kHz>": the command the poll asks with, given a value.
  FreqWrite set_frequency(const std::string& ip, int ch, long long hz) override;
  // The unit answers a value it will not take with a bare "Invalid command".
  std::optional<std::string> frequency_refused(const std::string& ip, int ch) override;
  std::optional<Json> status() override;
  std::optional<int> purge_offline() override;

  // One received datagram from ip; what the receive thread does with it.
  void handle_datagram(const std::string& ip, std::string_view bytes, double now);
  // One poll round (round counts from 0): queries, push renewal, offline marks.
  void poll_round(long round, double now);
  // The discovery step: the configured list, or the /24 sweep and its wait.
  std::vector<std::string> _discover();

  bool running() const { return run_.running(); }

 private:
  struct Device {
    std::string model = "Sennheiser EM G3";
    bool online = false;
    std::optional<ChannelRecord> channel;
  };
  struct Heard {
    std::set<std::string> known_ips;
    // Working records and the time of the last accepted burst. The receive thread is their
    // only writer, but a purge removes entries, so they sit with the table.
    std::map<std::string, G3Raw> raw;
    std::map<std::string, double> last_frame;
    // Frequency writes still waiting for an answer (when each went out), and the units that
    // refused theirs.
    std::map<std::string, double> writing;
    std::set<std::string> refused;
  };
  using Rows = DeviceTable<Device, Heard>::Rows;
  void _rx_loop(unsigned gen);
  void _discover_then_poll(unsigned gen);
  void _poll_loop(unsigned gen);
  void send_to(const std::string& ip, const std::string& bytes);
  std::vector<std::string> poll_targets();
  std::shared_ptr<UdpSocket> socket();

  G3Options opts_;
  std::vector<std::string> own_ips_;
  std::set<std::string> own_set_;

  DeviceTable<Device, Heard> table_;

  // The socket of the polling run; threads hold a copy, the last one closes it.
  Mutex sock_mutex_;
  std::shared_ptr<UdpSocket> sock_ GUARDED_BY(sock_mutex_);
  platform::Run run_;
};

// Process-wide calibration points and peaks, shared by every G3 unit.
G3Cal current_cal();
G3Peaks current_peaks();
// Each point given and above 0 replaces the one in force; returns the points now in force.
G3Cal set_cal(std::optional<double> rf_max, std::optional<double> af_max);
// Raises the peaks to these values where they are larger.
void raise_peaks(const G3Peaks& seen);
// Back to the start of a run: points from SENN_G3_RF_MAX / SENN_G3_AF_MAX, peaks 0.
void reset_cal_for_tests();

}  // namespace tess::backends::sennheiser_g3
