// The Sennheiser SSC backend: configured and mDNS-found receivers, one reader thread for every
// SSC v1 receiver (UDP or TCP), one connection thread per SSC v2 receiver (HTTPS), the device table.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/device_table.h"
#include "backends/sennheiser_ssc/ssc_protocol.h"
#include "core/thread_annotations.h"
#include "platform/run.h"

namespace tess::backends::sennheiser_ssc {

// Every pace of the backend; tests shorten them.
struct SscTimings {
  double v1_answer = 1.0;   // wait for one SSC v1 answer (and for the ping)
  double v1_connect = 2.0;  // SSC v1 over TCP
  double v1_poll = 0.5;
  double v1_retry = 2.0;
  // The SSC v1 reader's least gap between wake-ups: what arrives within it is read together.
  double v1_batch = 0.02;
  double v2_probe = 1.0;  // can the HTTPS port be opened
  double v2_timeout = 6.0;
  double v2_fast = 0.4;
  int v2_slow_every = 6;
  double v2_retry = 2.0;
  double v2_refused = 7.0;
  double identify_timeout = 4.0;
  double discovery_period = 15.0;
  double mdns_listen = 2.5;
};

struct SscOptions {
  int v1_port = 45;
  bool v1_tcp = false;
  int v2_port = 443;
  SscTimings timings;
  size_t v2_body_max = 256 * 1024;
  // Replaces the mDNS browse (tests); unset: the real one, unless SENN_MDNS is "0".
  std::function<void()> browse;
  bool mdns = true;  // false: no browse at all, whatever SENN_MDNS says
};

// The ports, the timings and the TCP switch from the environment, read once per process.
const SscOptions& env_options();

class SennheiserClient;

// One receiver's connection, of the client's run gen.
class SscConn : public std::enable_shared_from_this<SscConn> {
 public:
  SscConn(std::shared_ptr<SennheiserClient> client, std::string ip, unsigned gen)
      : client_(std::move(client)), ip_(std::move(ip)), gen_(gen) {}
  virtual ~SscConn() = default;
  virtual void start() = 0;
  void stop() { stop_ = true; }
  virtual bool identify() = 0;
  // Retunes channel ch (1-based) to khz; false when the command could not go out.
  virtual bool set_frequency(int ch, long long khz) = 0;
  const std::string& ip() const { return ip_; }
  unsigned gen() const { return gen_; }
  bool running() const;

 protected:
  // Sleeps while running; false when told to stop.
  bool pause(double seconds);

  std::shared_ptr<SennheiserClient> client_;
  const std::string ip_;
  const unsigned gen_;
  std::atomic<bool> stop_{false};
};

class SennheiserClient : public Backend, public std::enable_shared_from_this<SennheiserClient> {
 public:
  // Empty user name or password: none (SENN_SSCV2_USER / SENN_SSCV2_PASS fill in).
  SennheiserClient(std::vector<std::string> ips_configured, std::string v2_user, std::string v2_pass,
                   SscOptions opts = env_options());
  ~SennheiserClient() override;

  StatusMap get_status() override;
  StatusMap get_channels(const ChannelPick& pick) override;
  void start_polling() override;
  void stop_polling() override;
  bool identify(const std::string& ip, std::optional<int> ch) override;
  FreqWrite set_frequency(const std::string& ip, int ch, long long hz) override;
  std::optional<Json> status() override;
  std::string fixed_name() const override { return "Sennheiser"; }
  std::optional<int> purge_offline() override;

  // Probes an address and starts its connection (configured: even when nothing answers).
  void _attach(const std::string& ip, bool configured);
  bool _ssc_v1_answers(const std::string& ip);
  bool _v2_port_open(const std::string& ip);
  // One mDNS browse (network); every SSC answer from an allowed address is attached.
  void _mdns_browse();
  // One received datagram of the browse.
  void mdns_datagram(std::string_view data, const std::string& sender);

  // What a connection thread saw, published as copies.
  struct Published {
    std::string model, device_id, serial;
    Json channels = Json::object();
  };
  void publish(const std::string& ip, Published p);
  // The device and all its channels offline; other values stay.
  void mark_offline(const std::string& ip);
  void set_bad_pass(const std::string& ip, bool bad);
  // A datagram or line that was not read (over a receiver's budget) or not an answer.
  void count_dropped() { ++dropped_; }
  uint64_t dropped() const { return dropped_; }
  void set_flooding(const std::string& ip, bool on);

  // The password goes only to confirmed receivers (configured by the operator), and only
  // after their key matched the pin learned on their first confirmed use.
  using PinSaver = std::function<void(const std::string& ip, const std::string& pin)>;
  // Before start_polling.
  void set_pins(std::map<std::string, std::string> pins, PinSaver saver = nullptr);
  bool confirmed(const std::string& ip) const;
  std::string pin_of(const std::string& ip) const;
  void learn_pin(const std::string& ip, const std::string& pin);
  // The receiver's key no longer matches its pin: refused, on its card and in the status.
  void set_cert_changed(const std::string& ip, bool changed);

  const SscOptions& options() const { return opts_; }
  const std::vector<std::string>& ips_configured() const { return ips_configured_; }
  const std::string& v2_user() const { return v2_user_; }
  const std::string& v2_pass() const { return v2_pass_; }
  bool has_pass() const { return !v2_user_.empty() && !v2_pass_.empty(); }
  bool polling() const { return run_.running(); }
  std::vector<std::string> found_list() const;
  // Connection and discovery threads of this client still running (tests, the hot swap).
  int threads_running() const { return static_cast<int>(run_.threads()); }
  platform::Run& run() { return run_; }

  // The SSC v1 reader's: receivers attached since it last looked, and its wake-up (readable
  // when there are some, or the run ended).
  void add_v1(std::shared_ptr<SscConn> c);
  std::vector<std::shared_ptr<SscConn>> take_new_v1(unsigned gen);
  int v1_wake_fd() const { return v1_wake_; }

 private:
  void _discover_and_connect(unsigned gen);
  void wake_v1();

  const std::vector<std::string> ips_configured_;
  std::string v2_user_, v2_pass_;
  const SscOptions opts_;

  // The device records by address; connections publish copies into it.
  DeviceTable<Json> table_;

  // found, needs_pass, bad_pass and the connections; held only to read or swap an entry.
  mutable Mutex sets_mutex;
  std::set<std::string> found GUARDED_BY(sets_mutex);
  std::set<std::string> needs_pass GUARDED_BY(sets_mutex);
  std::set<std::string> bad_pass GUARDED_BY(sets_mutex);
  std::set<std::string> flooding GUARDED_BY(sets_mutex);
  std::map<std::string, std::shared_ptr<SscConn>> conns GUARDED_BY(sets_mutex);
  // Found SSC v2 receivers the operator has not configured: listed, never sent the password.
  std::set<std::string> unconfirmed GUARDED_BY(sets_mutex);
  std::set<std::string> cert_changed GUARDED_BY(sets_mutex);
  std::map<std::string, std::string> pins_ GUARDED_BY(sets_mutex);
  PinSaver pin_saver_;

  platform::Run run_;
  std::atomic<uint64_t> dropped_{0};
  Mutex v1_mutex_;
  std::vector<std::shared_ptr<SscConn>> v1_new_ GUARDED_BY(v1_mutex_);
  unsigned v1_reader_gen_ GUARDED_BY(v1_mutex_) = 0;  // the run whose reader was started
  int v1_wake_ = -1;                                  // an eventfd
};

inline constexpr const char* CERT_CHANGED_TEXT =
    "Certificate changed: password not sent (accept it again in the Sennheiser settings)";

// Addresses as the backend keeps them: trimmed, dotted IPv4, allowed ranges only, no repeats.
std::vector<std::string> allowed_addresses(const std::vector<std::string>& ips);

}  // namespace tess::backends::sennheiser_ssc
