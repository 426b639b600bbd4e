// The EM 3732-II backend: a socket on 8138 (answers to our requests) and one on 8137 in the
// multicast group (every unit's answers, whoever asked), a receive thread for each, and the
// poll thread that sends the six fixed requests every 5 s.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/channel_record.h"
#include "backends/device_table.h"
#include "backends/host_net.h"
#include "backends/sennheiser_3k/em3k_protocol.h"
#include "core/thread_annotations.h"
#include "platform/run.h"

namespace tess::platform {
class UdpSocket;
}

namespace tess::backends::sennheiser_3k {

using platform::UdpSocket;

struct Em3kOptions {
  int req_port = REQ_PORT;      // where units take requests
  int reply_port = REPLY_PORT;  // bound; we send from it and units answer to it
  int mcast_port = REQ_PORT;    // bound in the group
  std::string group = MCAST;
  bool sweep = true;             // false: only the addresses in ips are asked
  std::vector<std::string> ips;  // asked from the start (tests; the product sweeps)
  double poll_period = 5.0;
  int sweep_every = 60;  // poll rounds between sweeps
  double sweep_pause = 0.002;
  double sweep_wait = 1.5;
  double offline_after = OFFLINE_AFTER;
  double hold = HOLD;
  size_t max_unknown = 64;
  NetEnv net;  // unset members: the host's own
};

class Sennheiser3kClient : public Backend, public std::enable_shared_from_this<Sennheiser3kClient> {
 public:
  Sennheiser3kClient();
  explicit Sennheiser3kClient(Em3kOptions opts);
  ~Sennheiser3kClient() override;

  StatusMap get_status() override;
  void start_polling() override;
  void stop_polling() override;
  bool identify(const std::string&, std::optional<int>) override { return false; }
  std::optional<Json> status() override;
  std::optional<int> purge_offline() override;

  // One received datagram from ip at wall-clock time now.
  void handle_datagram(const std::string& ip, std::string_view bytes, double now);
  // Re-evaluates every device at now (what each poll round ends with).
  void commit_all(double now);
  // The sweep: request 3 to every host of our /24 networks, the wait, then the table into known.
  void _discover();

  bool running() const { return run_.running(); }

 private:
  struct ChannelRaw {
    std::optional<long long> khz;
    std::optional<std::string> name;
    int rf = 0, af = 0;
    bool peak = false;
    bool meter = false;          // a meter frame has been read
    std::optional<double> open;  // the last meter frame that was not muted
  };
  struct Device {
    bool online = false;
    std::vector<std::pair<std::string, ChannelRecord>> channels;
  };
  struct Heard {
    std::map<std::string, std::map<std::string, ChannelRaw>> raw;
    std::map<std::string, double> seen;
    std::set<std::string> known;
  };
  using Rows = DeviceTable<Device, Heard>::Rows;
  void _commit(Rows& rows, const std::string& ip, double now);
  void _rx(std::shared_ptr<UdpSocket> sock, unsigned gen);
  void _poll(unsigned gen);
  void send_asks(const std::string& ip);
  std::shared_ptr<UdpSocket> sender();

  Em3kOptions opts_;
  std::vector<std::string> own_;
  std::set<std::string> own_set_;

  DeviceTable<Device, Heard> table_;

  // The sockets of the polling run (reply socket first); threads hold copies.
  Mutex socks_mutex_;
  std::vector<std::shared_ptr<UdpSocket>> socks GUARDED_BY(socks_mutex_);
  platform::Run run_;
};

}  // namespace tess::backends::sennheiser_3k
