// The Shure backend: one persistent TCP 2202 connection per unit, the device table, the
// poll thread and the periodic discovery scan.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backends/backend.h"
#include "backends/device_table.h"
#include "backends/shure/shure_discovery.h"
#include "backends/shure/shure_models.h"
#include "backends/shure/shure_protocol.h"
#include "core/flood_guard.h"
#include "core/thread_annotations.h"
#include "platform/run.h"
#include "platform/tcp_socket.h"

namespace tess::backends::shure {

using platform::TcpSocket;

// A connection that has received nothing this long is lost: receivers stream meters every
// 100 ms, chargers and transmitters answer polls every 4 s and 1 s, so silence means the
// cable or the unit is gone, long before TCP would notice.
inline constexpr double SILENCE_LIMIT_S = 10.0;

// Every pace of the backend; tests shorten them.
struct ShureTimings {
  double connect_timeout = 2.5;
  double recv_timeout = 0.8;
  double retry_delay = 3.0;
  double silence_limit = SILENCE_LIMIT_S;
  double resubscribe = 60.0;
  double charger_poll = 4.0;
  double transmitter_poll = 1.0;
  double transmitter_name_poll = 60.0;
  double receiver_poll = 8.0;
  double poll_period = 2.5;
  double first_scan_delay = 4.0;
  double check_timeout = 0.6;
  double sweep_pause = 0.12;
  double probe_listen = 2.0;
  double identify_seconds = 8.0;
  double flood_hold = core::FLOOD_HOLD_S;
};

// What a scan does on the network; tests replace it so nothing leaves the machine.
struct ScanOps {
  // The TCP identity check of one address; nullopt when nothing answered.
  std::function<std::optional<FoundUnit>(const std::string& ip)> check_ip;
  // The multicast probe; hands every accepted answer to the client's accept_slp.
  std::function<void()> mcast_probe;
};

struct ShureOptions {
  int port = CONTROL_PORT;
  // Whether start_polling starts the periodic discovery scan.
  bool discovery = true;
  // Whether the poll thread opens connections to the units in the table.
  bool connect = true;
  ShureTimings timings;
  NetEnv net;    // unset members: the host's own
  ScanOps scan;  // unset members: the real sweep and probe
  std::string cache_name = "devices_cache.json";
};

class ShureClient;

// One unit's persistent connection and its thread.
class ShureDeviceConn : public std::enable_shared_from_this<ShureDeviceConn> {
 public:
  ShureDeviceConn(std::shared_ptr<ShureClient> client, std::string ip);
  void start();
  void stop();
  bool alive() const { return alive_; }
  // One framed write, never interleaved with another; false without a socket or on failure.
  bool send(std::string_view bytes);
  const std::string& ip() const { return ip_; }

 private:
  void run();
  // One connected session; returns when the unit is lost or the thread is told to stop.
  void session();
  void mark_lost();
  bool pause(double seconds);
  bool running() const;

  std::shared_ptr<ShureClient> client_;
  const std::string ip_;
  platform::Run run_;
  const unsigned gen_;  // the connection's one run
  std::atomic<bool> alive_{false};
  bool silent_last_ = false;  // the last session ended in silence (only the thread touches it)
  bool flooded_ = false;      // the last session was dropped for sending too much (the thread's)
  // The socket of the current session, for writers on other threads.
  Mutex send_mutex_;
  std::shared_ptr<TcpSocket> socket_ GUARDED_BY(send_mutex_);
};

class ShureClient : public Backend, public std::enable_shared_from_this<ShureClient> {
 public:
  explicit ShureClient(std::vector<std::string> ips_configured, ShureOptions opts = {});
  ~ShureClient() override;

  StatusMap get_status() override;
  StatusMap get_channels(const ChannelPick& pick) override;
  MeterMap get_meters() override;
  std::size_t device_count() override;
  void start_polling() override;
  void stop_polling() override;
  bool identify(const std::string& ip, std::optional<int> ch) override;
  bool identify(const std::string& ip, std::optional<int> ch, double seconds);
  bool offers_name_writing() const override { return true; }
  bool set_channel_name(const std::string& ip, int ch, const std::string& name) override;
  FreqWrite set_frequency(const std::string& ip, int ch, long long hz) override;
  std::string fixed_name() const override { return "Shure"; }
  std::optional<int> purge_offline() override;

  // One received message of the unit at ip.
  void handle_message(const std::string& ip, std::string_view msg);
  // Every message of one read, under one hold of the lock.
  void handle_messages(const std::string& ip, const std::vector<std::string>& msgs);
  // Merges one found unit into the table (every discovery path ends here).
  void _publish(const FoundUnit& info);
  // One pass of the poll thread: hidden drop, then a connection for every unit lacking one.
  void poll_once();

  // Discovery (shure_scan.cpp).
  void scan_subnet();
  std::optional<FoundUnit> check_ip(const std::string& ip);
  void run_mcast_probe();
  // Attribute Requests to the responders whose answers carried only a URL; fills their units.
  void ask_attributes(int fd, std::map<std::string, SlpAnswer>& bare);
  // A multicast answer that passed its checks.
  void accept_slp(FoundUnit unit);
  // Whether the last scan left something missing (drives the cadence).
  bool something_missing();
  void load_cache();
  void save_cache();

  const ShureOptions& options() const { return opts_; }
  const std::vector<std::string>& ips_configured() const { return ips_configured_; }
  bool polling() const { return run_.running(); }
  std::vector<std::string> swept() const;
  bool hidden(const std::string& ip);
  // The connection of ip, if any.
  std::shared_ptr<ShureDeviceConn> connection(const std::string& ip);

 private:
  friend class ShureDeviceConn;
  // What changes together with the table: hidden units and the scan's found map.
  struct Scan {
    std::set<std::string> hidden_ips;
    std::map<std::string, FoundUnit> found;
    std::vector<std::string> found_order;
    std::vector<std::string> swept;
    bool swept_once = false;
  };
  using Rows = DeviceTable<ShureDevice, Scan>::Rows;
  static ShureDevice& add(Rows& rows, const std::string& ip);
  // The status record of d; with `only`, just those channels.
  static DeviceRecord record(const std::string& ip, ShureDevice& d, const std::vector<std::string>* only);
  // Takes the units of hidden models out of the table; their addresses.
  static std::vector<std::string> take_hidden(Rows& rows);
  void drop_connection(const std::string& ip);
  void _poll_loop(unsigned gen);
  void _periodic_scan_loop(unsigned gen);
  void scan_sweep(const std::vector<std::string>& addrs);
  void record_found(const FoundUnit& u, bool from_slp);

  const std::vector<std::string> ips_configured_;
  ShureOptions opts_;

  DeviceTable<ShureDevice, Scan> table_;

  // The connection threads by address; held only to look up or swap an entry.
  mutable Mutex connections_mutex;
  std::map<std::string, std::shared_ptr<ShureDeviceConn>> connections GUARDED_BY(connections_mutex);

  std::atomic<bool> scanning_{false};
  std::atomic<bool> stop_scans_{false};  // set by stop_polling: a running sweep ends after its batch
  platform::Run run_;                    // the poll and scan threads, and identify's flash-off
  platform::Run scan_run_;               // a scan's sweep and probe workers (one scan at a time)
};

// "Lead Vox #1" -> the name as the unit of that model takes it; empty when nothing is left.
std::string clean_channel_name(const std::string& model, const std::string& name);
// The words of the SET CHAN_NAME command for that model (braces for all but P10T).
std::string name_command(const std::string& model, int ch, const std::string& cleaned);

}  // namespace tess::backends::shure
