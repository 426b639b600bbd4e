// The HTTP/1.1 server: admission caps, one daemon thread per connection, dispatch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/thread_annotations.h"
#include "http/route_table.h"

namespace tess::http {

inline constexpr int CONN_MAX_PER_IP = 24;
inline constexpr int CONN_MAX_TOTAL = 200;
inline constexpr int REQUEST_TIMEOUT_MS = 30000;
// A request head must be complete this long after its first byte, however slowly it trickles.
inline constexpr int HEAD_DEADLINE_MS = 15000;
// A kept-alive connection may wait this long for the next request's first byte.
inline constexpr int KEEPALIVE_IDLE_MS = 30000;
// Loopback connections are capped too, high enough for any dashboard, low enough that a local
// flood leaves descriptors for the history database, the gear and the LAN.
inline constexpr int CONN_MAX_LOOPBACK = 1000;
// A body must arrive within this time plus its length at the floor rate.
inline constexpr int BODY_BASE_MS = 10000;
inline constexpr int BODY_FLOOR_BYTES_PER_S = 16 * 1024;
// Once half of the slots are taken by strangers, their heads get this long.
inline constexpr int PRESSURE_HEAD_MS = 3000;

// Per-server limits; tests shorten the deadlines so they run in seconds.
struct ServerLimits {
  int head_deadline_ms = HEAD_DEADLINE_MS;
  int idle_ms = KEEPALIVE_IDLE_MS;
  int loopback_max = CONN_MAX_LOOPBACK;
  int body_base_ms = BODY_BASE_MS;
  int body_floor_bps = BODY_FLOOR_BYTES_PER_S;
  int pressure_head_ms = PRESSURE_HEAD_MS;
};

// Raises this process's open-file limit to its hard limit; returns the soft limit now in force.
long raise_open_file_limit();
// The loopback cap that leaves descriptors free under a soft limit of `open_files`.
int loopback_cap(long open_files);

// Checks that run before any route: Host, Origin and the POST permission gate. Each answers
// the refusal itself and returns false. Installed by the access-control module.
using RequestGate = std::function<bool(Request&)>;
// Whether a request shows a caller whose connection may use the reserved slots (and is never
// evicted for a stranger). Without one every caller counts as known after its first head.
using KnownCaller = std::function<bool(const Request&)>;

// Counts the POST requests dispatched so far: anything cached from GET replies is older than
// any change once it moves.
long long post_generation();

// How long the destructor waits for the connection threads.
inline constexpr double CLOSE_WAIT_S = 10.0;

class HttpServer {
 public:
  HttpServer(const RouteTable& routes, RequestGate gate = nullptr, KnownCaller known = nullptr);
  ~HttpServer();

  // Before serve_forever.
  void set_limits(const ServerLimits& limits) { limits_ = limits; }

  // Binds 0.0.0.0:port with backlog 128; throws std::system_error with the OS error.
  void bind_and_listen(int port, const std::string& address = "0.0.0.0");
  // Accepts until stop(); each connection is served on its own detached thread.
  void serve_forever();
  // Asks the serving loop to end and waits until it has.
  void shutdown();
  void close_socket();
  int port() const { return port_; }

  // Open non-loopback connections, for tests and diagnostics.
  int open_lan_connections();
  int open_loopback_connections() const { return loopback_open_.load(); }
  // Ends every open connection and waits at most max_s for their threads; false when one
  // is still running (stuck in a route). The destructor does this, so a server that goes
  // away never leaves threads behind that point at it.
  bool close_connections(double max_s);

 private:
  // Admission of an accepted socket: caps, strangers' share, eviction of a heavier stranger.
  bool admit(int fd, const std::string& ip);
  bool evict_stranger(const std::string& ip, bool loopback) REQUIRES(conn_mutex_);
  // The request showed a known caller: its slot leaves the strangers' pool.
  void promote(int fd);
  bool under_pressure();
  // Closes the socket and gives back its admission slot.
  void forget(int fd, const std::string& ip);
  void serve_connection(int fd, std::string ip);

  // A connection not yet shown to be a known caller.
  struct Stranger {
    std::string ip;
    unsigned long long seq;
  };

  const RouteTable& routes_;
  RequestGate gate_;
  ServerLimits limits_;
  // Counted apart from the LAN counters, without their mutex: the host is never kept waiting.
  std::atomic<int> loopback_open_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  Mutex conn_mutex_;
  int total_ GUARDED_BY(conn_mutex_) = 0;
  std::map<std::string, int> per_ip_ GUARDED_BY(conn_mutex_);
  std::set<int> live_fds_ GUARDED_BY(conn_mutex_);
  std::map<int, Stranger> strangers_ GUARDED_BY(conn_mutex_);
  int lan_strangers_ GUARDED_BY(conn_mutex_) = 0;
  int loopback_strangers_ GUARDED_BY(conn_mutex_) = 0;
  // Evicted, not yet closed by their threads: bounds the overshoot of the caps.
  int evicting_ GUARDED_BY(conn_mutex_) = 0;
  std::set<int> evicted_ GUARDED_BY(conn_mutex_);
  unsigned long long next_seq_ GUARDED_BY(conn_mutex_) = 0;
  KnownCaller known_;
  std::condition_variable_any all_closed_cv_;

  // Plain std types: the condition variable needs them. serving_ is guarded by serve_mutex_.
  std::mutex serve_mutex_;
  std::condition_variable serve_done_cv_;
  bool serving_ = false;
};

}  // namespace tess::http
