/*
 * Finds Sennheiser receivers, keeps a connection to each and publishes their state into one status
 * table. The discovery thread passes configured addresses and mDNS senders to _attach, which
 * probes for SSC v1, then v2, and creates a V1Conn or V2Conn. The V1Conn objects of a run share
 * one reader thread, read_v1, while a V2Conn has a thread of its own. Both report through
 * SennheiserClient, where sets_mutex guards the connection map and the address sets. Each run has
 * a generation number, and its threads end once that generation is no longer live.
 */
#include "backends/sennheiser_ssc/sennheiser_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "backends/channel_record.h"
#include "backends/sennheiser_ssc/sscv2_session.h"
#include "backends/shure/shure_discovery.h"
#include "backends/text_util.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/env.h"
#include "platform/tcp_socket.h"

namespace tess::backends::sennheiser_ssc {

using platform::TcpSocket;
namespace {

using core::env_text;
using core::mono_seconds;

// strtod reads a leading number, so "12abc" gives 12. Text without a number, infinity and NaN give
// the default.
double env_number(const char* name, double def) {
  auto v = env_text(name);
  if (!v) return def;
  char* end = nullptr;
  const double d = std::strtod(v->c_str(), &end);
  return end != v->c_str() && std::isfinite(d) ? d : def;
}

// A fraction is cut off, so 45.9 becomes 45; anything outside 1..65535 gives the default.
int env_port(const char* name, int def) {
  const double d = env_number(name, def);
  return d >= 1 && d <= 65535 ? static_cast<int>(d) : def;
}

// Takes dotted IPv4 only and does no name lookup; other text throws, so callers need a handler.
sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "address");
  return sa;
}

// A UDP socket that closes itself.
struct Udp {
  int fd = -1;
  Udp() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
};

bool send_to(int fd, const std::string& ip, int port, const std::string& bytes) {
  const sockaddr_in sa = address(ip, port);
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(bytes.size());
}

// One datagram from ip within timeout (others are dropped), read into buf; false on time-out.
// A queued datagram is taken at once; waits are cut in short slices so a stop is seen soon.
bool recv_from(int fd, const std::string& ip, double timeout, const std::function<bool()>& go_on, std::string& buf) {
  const double end = mono_seconds() + timeout;
  // The extra byte tells an oversized datagram from one that just fits: without it, recvfrom would
  // cut the first down to the size of the second.
  char raw[V1_ANSWER_MAX + 1];
  in_addr want{};
  inet_pton(AF_INET, ip.c_str(), &want);
  // waited is false on the first pass alone, so go_on is not asked until the loop has gone round
  // once.
  for (bool waited = false;; waited = true) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, raw, sizeof raw, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      // Not from the receiver, or larger than any answer of ours: dropped.
      if (from.sin_addr.s_addr == want.s_addr && static_cast<size_t>(n) <= V1_ANSWER_MAX) {
        buf.assign(raw, static_cast<size_t>(n));
        return true;
      }
      continue;
    }
    if (errno == EINTR) continue;
    // An ICMP port-unreachable from an earlier send: nothing listens there.
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "recv");
    const double left = end - mono_seconds();
    if (left <= 0 || (waited && go_on && !go_on())) return false;
    pollfd p{fd, POLLIN, 0};
    // Rounded up by 1 ms: with 0.0004 s left the product would truncate to 0, and poll would
    // return at once, again and again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, 0.25) * 1000) + 1);
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// ---------------------------------------------------------------- SSC v1

// One SSC v1 receiver. Its session is the reader thread's alone; identify and retuning come
// from request threads and send under send_mutex_.
class V1Conn : public SscConn {
 public:
  using SscConn::SscConn;
  void start() override;
  bool identify() override;
  bool set_frequency(int ch, long long khz) override;

  // What the reader does with it, at monotonic time now.
  void open(double now);
  void close(double now, bool flooded);
  // The socket became ready: reads what is queued (within the budget).
  void readable(double now);
  // The TCP connect ended (or failed).
  void writable(double now);
  // Deadlines: polls that are due, answers that are late.
  void tick(double now);
  // The next time tick has something to do.
  double due() const;
  // -1 when nothing is to be watched; else the socket and its events.
  int watch(double now, short* events) const;
  void publish_if_changed();

 private:
  struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  struct Flooding : Failed {
    Flooding() : Failed("ssc v1: receiver floods") {}
  };
  bool send(const std::string& bytes);
  void connected(double now);
  void send_poll(double now);
  // False (and counted) for bytes that are no answer: a bad datagram never ends a session.
  bool fold(std::string_view bytes, double now);
  // Counts one read against the second's budget; false when over it (the socket is then left
  // unread for the rest of that second). Throws once the receiver has flooded V1_FLOOD_SECONDS
  // in a row.
  bool admit(double now);
  void read_some(double now);
  void session_failed(double now, bool flooded);

  // Kept across reconnects: a failed session marks the entries offline, and the next answer
  // updates them in place.
  SscChannels chans_;
  mutable Mutex send_mutex_;
  int fd_ GUARDED_BY(send_mutex_) = -1;
  // Written by the reader thread alone and always under send_mutex_, so that thread may read it
  // without the lock. Request threads read it in send, which holds the lock.
  bool connecting_ = false;  // TCP, connect under way
  double connect_due_ = 0;
  double retry_at_ = 0;  // closed: when to open again
  double next_poll_ = 0;
  double answer_due_ = 0;  // 0: no poll outstanding
  // 0 when not muted. While it is set, the socket is left out of the poll set and tick reads the
  // backlog once the time has come.
  double muted_until_ = 0;
  std::string tcp_buffer_;
  double window_start_ = 0;
  int window_reads_ = 0, flood_seconds_ = 0;
  // Set by fold and consumed by publish_if_changed, so several answers read on one wake-up lead to
  // a single publish.
  bool changed_ = false;
};

// Opens nothing itself: the object is queued for the reader thread, whose first tick finds no
// socket and a retry time of 0 and so opens the session.
void V1Conn::start() {
  client_->add_v1(shared_from_this());
}

bool V1Conn::send(const std::string& bytes) {
  const SscOptions& o = client_->options();
  MutexLock hold(send_mutex_);
  // An open session's socket is used when there is one; otherwise a socket is made for this one
  // message. The lock is held during the send so that the reader cannot close fd_, and the system
  // hand its number to another socket, in between.
  if (fd_ >= 0 && !connecting_)
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  if (o.v1_tcp) {
    TcpSocket once = TcpSocket::connect(ip_, o.v1_port, o.timings.v1_connect);
    return once.send_all(bytes);
  }
  Udp once;
  return send_to(once.fd, ip_, o.v1_port, bytes);
}

bool V1Conn::identify() {
  try {
    // Stops at the first channel that cannot be sent. True means the requests went out, not that
    // the receiver acted on them.
    for (int n = 1; n <= V1_CHANNELS; ++n)
      if (!send(v1_identify(n))) return false;
    return true;
  } catch (...) {
    dbg("ssc v1 identify");
    return false;
  }
}

bool V1Conn::set_frequency(int ch, long long khz) {
  try {
    // Channels count from 1 here. As with identify, true tells only that the bytes were sent.
    return ch >= 1 && ch <= V1_CHANNELS && send(v1_set_frequency(ch, khz));
  } catch (...) {
    dbg("ssc v1 set frequency");
    return false;
  }
}

void V1Conn::open(double now) {
  const SscOptions& o = client_->options();
  // Non-blocking, so that a slow TCP connect to one receiver does not hold up the others on the
  // shared thread.
  const int fd = ::socket(AF_INET, (o.v1_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // UDP connected: the system drops datagrams from any other address or port, and a closed
  // port's refusal shows on the next read.
  const sockaddr_in sa = address(ip_, o.v1_port);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && !(o.v1_tcp && errno == EINPROGRESS)) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "connect");
  }
  {
    MutexLock hold(send_mutex_);
    fd_ = fd;
    // rc is non-zero here only for a TCP connect still under way; a UDP connect finishes at once.
    connecting_ = rc != 0;
  }
  connect_due_ = now + o.timings.v1_connect;
  tcp_buffer_.clear();
  window_start_ = now;
  window_reads_ = flood_seconds_ = 0;
  muted_until_ = 0;
  // A finished connect goes straight on to subscribing. One still under way is picked up by
  // writable when poll reports the socket.
  if (!connecting_) connected(now);
}

void V1Conn::writable(double now) {
  try {
    connected(now);
  } catch (...) {
    dbg("ssc v1 " + ip_);
    session_failed(now, false);
  }
}

void V1Conn::connected(double now) {
  if (connecting_) {
    int fd;
    {
      MutexLock hold(send_mutex_);
      fd = fd_;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket means only that the connect has ended; SO_ERROR tells whether it
    // succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) throw Failed("ssc v1 connect");
    MutexLock hold(send_mutex_);
    // Must be cleared before the sends below, since send avoids fd_ while a connect is under way
    // and would open a separate socket.
    connecting_ = false;
  }
  // A failed subscription is only logged, because polling still brings the state. A failed poll
  // throws and ends the session.
  if (!send(v1_subscribe())) dbg("ssc v1 subscribe");
  send_poll(now);
}

void V1Conn::send_poll(double now) {
  static const std::string poll_request = v1_poll_request(V1_CHANNELS);
  if (!send(poll_request)) throw Failed("ssc v1 send");
  // Starts the answer deadline. While it is set, tick sends no second poll, so at most one is
  // outstanding.
  answer_due_ = now + client_->options().timings.v1_answer;
}

// Also valid when no socket is open. Besides closing, it sets the time at which tick may open the
// session again, later after a flood than after an ordinary failure.
void V1Conn::close(double now, bool flooded) {
  {
    MutexLock hold(send_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
  }
  answer_due_ = 0;
  const SscTimings& t = client_->options().timings;
  retry_at_ = now + (flooded ? V1_FLOOD_PAUSE_S : t.v1_retry);
}

void V1Conn::session_failed(double now, bool flooded) {
  if (flooded) std::cout << "[Sennheiser] " << ip_ << " floods: dropped for " << V1_FLOOD_PAUSE_S << " s" << std::endl;
  close(now, flooded);
  for (auto& [n, c] : chans_) c.rec["online"] = false;
  // What was folded since the last publish is dropped, because the table is marked offline
  // directly below.
  changed_ = false;
  client_->mark_offline(ip_);
  client_->set_flooding(ip_, flooded);
}

bool V1Conn::fold(std::string_view bytes, double now) {
  // Text that parses but is not an object, such as a bare number, is counted as dropped too.
  auto tree = parse_answer(bytes);
  if (!tree || !tree->is_object()) {
    client_->count_dropped();
    return false;
  }
  apply_ssc_state(chans_, *tree, V1_CHANNELS, now);
  changed_ = true;
  return true;
}

bool V1Conn::admit(double now) {
  // The window moves on only when a read arrives. The finished window adds to the flood count if
  // it went over the budget; otherwise the count starts again from 0, so only windows in a row add
  // up.
  if (now - window_start_ >= 1.0) {
    flood_seconds_ = window_reads_ > V1_READS_PER_S ? flood_seconds_ + 1 : 0;
    window_start_ = now;
    window_reads_ = 0;
  }
  if (++window_reads_ <= V1_READS_PER_S) return true;
  client_->count_dropped();
  // flood_seconds_ holds finished windows, and the + 1 stands for the current one, which has just
  // gone over. If the limit were 3, two finished windows and this one would throw.
  if (flood_seconds_ + 1 >= V1_FLOOD_SECONDS) throw Flooding();
  // Reading on would cost the work the budget bounds.
  muted_until_ = window_start_ + 1.0;
  return false;
}

void V1Conn::read_some(double now) {
  int fd;
  {
    // The copy stays valid after the lock is released, because this thread is the only one that
    // closes fd_.
    MutexLock hold(send_mutex_);
    fd = fd_;
  }
  const bool tcp = client_->options().v1_tcp;
  char raw[V1_ANSWER_MAX + 1];
  bool answered = false;
  // admit can set muted_until_ inside the loop, and this condition then stops the reading.
  while (now >= muted_until_) {
    const ssize_t n = ::recv(fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw Failed("ssc v1 read");  // refused: nothing listens there
    }
    if (tcp) {
      if (n == 0) throw Failed("ssc v1 closed");
      tcp_buffer_.append(raw, static_cast<size_t>(n));
      size_t at;
      // One recv may bring several lines or part of one. Complete lines are taken off the front,
      // and the rest waits in tcp_buffer_ for the next read.
      while ((at = tcp_buffer_.find('\n')) != std::string::npos) {
        const std::string text = trim(std::string_view(tcp_buffer_).substr(0, at));
        tcp_buffer_.erase(0, at + 1);
        // The budget counts lines here, not recv calls; a line over the budget is thrown away.
        if (text.empty() || !admit(now)) continue;
        // fold stands to the left of || so that it still runs when an earlier line was already an
        // answer.
        answered = fold(text, now) || answered;
      }
      // Only an unfinished line is left at this point, so this bounds the buffer for a peer that
      // never sends a newline.
      if (tcp_buffer_.size() > V1_ANSWER_MAX) throw Failed("ssc v1: line too long");
    } else {
      // Larger than any answer of ours: dropped.
      if (static_cast<size_t>(n) > V1_ANSWER_MAX || !admit(now)) continue;
      answered = fold(std::string_view(raw, static_cast<size_t>(n)), now) || answered;
    }
  }
  // Any valid answer settles the outstanding poll. The next poll is timed from the answer, not
  // from the request, so a slow receiver is asked less often.
  if (answered && answer_due_ > 0) {
    answer_due_ = 0;
    next_poll_ = now + client_->options().timings.v1_poll;
  }
}

void V1Conn::readable(double now) {
  try {
    read_some(now);
  } catch (const Flooding&) {
    session_failed(now, true);
  } catch (...) {
    dbg("ssc v1 " + ip_);
    session_failed(now, false);
  }
}

void V1Conn::tick(double now) {
  if (muted_until_ > 0 && now >= muted_until_) {
    // What queued meanwhile is read before any deadline is judged.
    muted_until_ = 0;
    // This read may itself fail and close the session; the code below then finds no socket and
    // waits for retry_at_.
    readable(now);
  }
  try {
    bool open_now;
    {
      MutexLock hold(send_mutex_);
      open_now = fd_ >= 0;
    }
    if (!open_now) {
      if (now < retry_at_) return;
      // The flooding mark stays through the whole pause and goes away just before the new attempt.
      client_->set_flooding(ip_, false);
      open(now);
      return;
    }
    if (connecting_) {
      if (now >= connect_due_) throw Failed("ssc v1 connect timed out");
      return;
    }
    if (answer_due_ > 0) {
      if (now >= answer_due_) throw Failed("ssc v1 answer timed out");
      return;
    }
    if (now >= next_poll_) send_poll(now);
  } catch (...) {
    dbg("ssc v1 " + ip_);
    session_failed(now, false);
  }
}

// The end of a mute comes before the answer deadline, because tick reads the backlog first and
// only then judges that deadline.
double V1Conn::due() const {
  if (connecting_) return connect_due_;
  if (muted_until_ > 0) return muted_until_;
  if (answer_due_ > 0) return answer_due_;
  MutexLock hold(send_mutex_);
  return fd_ < 0 ? retry_at_ : next_poll_;
}

int V1Conn::watch(double now, short* events) const {
  MutexLock hold(send_mutex_);
  if (fd_ < 0) return -1;
  if (connecting_) {
    *events = POLLOUT;
    return fd_;
  }
  // Left out while muted: its queued data would make every poll return at once, and the thread
  // would spin.
  if (now < muted_until_) return -1;
  *events = POLLIN;
  return fd_;
}

void V1Conn::publish_if_changed() {
  if (!changed_) return;
  changed_ = false;
  SennheiserClient::Published p;
  p.model = "Sennheiser (SSC)";
  p.device_id = "Sennheiser";
  for (const auto& [n, c] : chans_) p.channels[std::to_string(n)] = c.rec;
  client_->publish(ip_, std::move(p));
}

// Every SSC v1 receiver of one client, on one thread: each keeps its own socket, and one poll
// waits for all of them. Wake-ups are at least v1_batch apart, so the answers of many receivers
// are read together.
void read_v1(SennheiserClient& client, unsigned gen) {
  const SscTimings& t = client.options().timings;
  std::vector<std::shared_ptr<V1Conn>> units;
  std::vector<pollfd> fds;
  std::vector<V1Conn*> of;
  double last_wake = 0;
  while (client.run().live(gen)) {
    // Takes over the units queued since the last pass; add_v1 writes to the wake descriptor so
    // that this happens without waiting for a time-out.
    for (auto& c : client.take_new_v1(gen)) units.push_back(std::static_pointer_cast<V1Conn>(c));
    double now = mono_seconds();
    for (auto it = units.begin(); it != units.end();) {
      // A stopped unit is closed here and not by whoever stopped it, because session sockets are
      // closed on this thread alone.
      if ((*it)->running()) {
        ++it;
        continue;
      }
      (*it)->close(now, false);
      it = units.erase(it);
    }
    for (auto& u : units) u->tick(now);
    double next = now + 5;
    fds.assign(1, pollfd{client.v1_wake_fd(), POLLIN, 0});
    // The null entry pairs with the wake descriptor in fds[0], so that of[i] always belongs to
    // fds[i].
    of.assign(1, nullptr);
    for (auto& u : units) {
      next = std::min(next, u->due());
      short ev = 0;
      if (const int fd = u->watch(now, &ev); fd >= 0) {
        fds.push_back({fd, ev, 0});
        of.push_back(u.get());
      }
    }
    for (auto& u : units) u->publish_if_changed();
    // A muted receiver is looked at again when its second is over.
    next = std::min(next, now + 1.0);
    // A deadline already past gives 0, and the added 1 ms rounds up, so that poll does not return
    // just before the deadline and loop without work.
    const int wait_ms = static_cast<int>(std::max(0.0, next - now) * 1000) + 1;
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      dbg("ssc v1 reader poll");
      // Keeps a poll that fails each time from spinning; the loop condition then looks at the run
      // again.
      client.run().pause(0.2, gen);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      // Reading resets the eventfd's counter. Left unread, it would make every later poll return
      // at once.
      [[maybe_unused]] const ssize_t r = ::read(fds[0].fd, &n, sizeof n);
    }
    // Lets the other receivers' answers arrive, to be read on the same wake-up.
    now = mono_seconds();
    // If v1_batch were 0.1 s and the last wake-up 0.03 s ago, this would wait 0.07 s. A false
    // pause means the run has ended.
    if (now - last_wake < t.v1_batch && !client.run().pause(t.v1_batch - (now - last_wake), gen)) break;
    now = last_wake = mono_seconds();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Chosen by the watched event, not the reported one, so an error or hang-up also lands in
      // the right handler and shows there in SO_ERROR or recv.
      if (fds[i].events & POLLOUT)
        of[i]->writable(now);
      else
        of[i]->readable(now);
    }
  }
  const double now = mono_seconds();
  for (auto& u : units) u->close(now, false);
  // Units that were queued but never taken over are closed as well.
  for (auto& c : client.take_new_v1(gen)) std::static_pointer_cast<V1Conn>(c)->close(now, false);
}

// ---------------------------------------------------------------- SSC v2

class V2Conn : public SscConn {
 public:
  using SscConn::SscConn;
  void start() override;
  bool identify() override;
  bool set_frequency(int ch, long long khz) override;

 private:
  void loop();
  // refused stands for a 401 or 403, which loop answers with a bad-password mark and a different
  // wait than a lost connection gets.
  enum class Cycle { done, refused };
  Cycle slow_cycle(V2Pipe& s);
  Cycle fast_cycle(V2Pipe& s);
  // GET of a resource: its JSON, or nullopt.
  std::optional<Json> fetch(V2Pipe& s, const std::string& path);
  // The meter resources of channel n, to be read by meters().
  static void meter_paths(int n, std::vector<std::string>& paths);
  // Applies the three answers at r; refused when the level was refused (401 or 403).
  Cycle meters(int n, const HttpsReply* r);

  // Keyed by the receiver's channel number, which starts at 0; loop adds 1 when it publishes.
  std::map<int, Json> cards_;
  // The channels that fast_cycle reads. slow_cycle adds those that answer and removes the others.
  std::set<int> known_;
  std::string model_ = "Sennheiser EW-DX", serial_;
};

std::optional<Json> V2Conn::fetch(V2Pipe& s, const std::string& path) {
  return json_of(s.get(path));
}

void V2Conn::meter_paths(int n, std::vector<std::string>& paths) {
  const std::string base = "/api/channel/" + std::to_string(n);
  paths.push_back(base + "/level");
  paths.push_back(base + "/signalStrengthIndicator");
  paths.push_back(base + "/signalQualityIndicator");
}

// r must point to three replies in the order of meter_paths: level, strength, quality. A reply
// without JSON is passed on as null, and only the level's status can refuse.
V2Conn::Cycle V2Conn::meters(int n, const HttpsReply* r) {
  if (r[0].status == 401 || r[0].status == 403) return Cycle::refused;
  auto level = json_of(r[0]), strength = json_of(r[1]), quality = json_of(r[2]);
  apply_v2_meters(cards_[n], level ? &*level : nullptr, strength ? &*strength : nullptr, quality ? &*quality : nullptr);
  return Cycle::done;
}

V2Conn::Cycle V2Conn::slow_cycle(V2Pipe& s) {
  // The identity is optional: without an answer, or with an empty field, the earlier model and
  // serial stay.
  if (auto id = fetch(s, "/api/device/identity"); id && id->is_object()) {
    const V2Identity v = read_v2_identity(*id);
    if (!v.model.empty()) model_ = v.model;
    if (!v.serial.empty()) serial_ = v.serial;
  }
  std::set<int> answered;
  // A stop can cut this loop short and leave channels unasked; loop checks running again before it
  // publishes, so such a partial result does not reach the table.
  for (int n = 0; n < V2_CHANNELS && running(); ++n) {
    HttpsReply r;
    try {
      r = s.get("/api/channel/" + std::to_string(n));
    } catch (const TransportError&) {
      continue;  // skips the channel; the connection opens again for the next
    }
    if (r.status == 401 || r.status == 403) return Cycle::refused;
    auto res = json_of(r);
    if (!res) continue;
    answered.insert(n);
    known_.insert(n);
    // An existing card is kept and updated, so values missing from this answer are not lost by
    // creating it anew.
    auto [it, fresh] = cards_.try_emplace(n, new_v2_card());
    Json& card = it->second;
    apply_v2_channel(card, *res);
    std::vector<std::string> paths{"/api/transmitters/" + std::to_string(n) + "/battery",
                                   "/api/rf/channels/" + std::to_string(n)};
    meter_paths(n, paths);
    // The replies are used by position: 0 is the battery, 1 the RF channel, and 2 to 4 are the
    // meters, which is why meters gets the address of got[2].
    const std::vector<HttpsReply> got = s.get_all(paths);
    if (auto b = json_of(got[0])) apply_v2_battery(card, *b);
    if (auto f = json_of(got[1])) apply_v2_rf(card, *f);
    if (meters(n, &got[2]) == Cycle::refused) return Cycle::refused;
    cards_[n]["online"] = true;
  }
  // A channel that gave no usable answer in this pass loses its card and so disappears with the
  // next publish.
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (answered.count(it->first)) {
      ++it;
    } else {
      known_.erase(it->first);
      it = cards_.erase(it);
    }
  }
  return Cycle::done;
}

V2Conn::Cycle V2Conn::fast_cycle(V2Pipe& s) {
  // Every known channel's meters in one batch, in ascending order.
  std::vector<std::string> paths;
  for (int n : known_) meter_paths(n, paths);
  if (paths.empty()) return Cycle::done;
  const std::vector<HttpsReply> got = s.get_all(paths);
  size_t at = 0;
  // Walks the same set in the same order as the paths were built. With channels 0 and 2 known,
  // their replies start at 0 and 3.
  for (int n : known_) {
    if (meters(n, &got[at]) == Cycle::refused) return Cycle::refused;
    at += 3;
  }
  return Cycle::done;
}

bool V2Conn::identify() {
  const SscOptions& o = client_->options();
  const std::string pin = client_->pin_of(ip_);
  // Nothing is sent until the poll loop has learned the receiver's key. The session below is
  // separate from the loop's connection, as this runs on the caller's thread.
  if (pin.empty()) return false;
  try {
    SscV2Session s(ip_, o.v2_port, client_->v2_user(), client_->v2_pass(), o.timings.identify_timeout, o.v2_body_max);
    s.set_pin(pin);
    s.put_json("/api/device/identification", "{\"visual\": true}");
    return true;
  } catch (...) {
    return false;
  }
}

// The RF channel resource the poll reads, written back with the new frequency.
bool V2Conn::set_frequency(int ch, long long khz) {
  const SscOptions& o = client_->options();
  if (ch < 1) return false;
  try {
    SscV2Session s(ip_, o.v2_port, client_->v2_user(), client_->v2_pass(), o.timings.identify_timeout, o.v2_body_max);
    // Callers count channels from 1 and the receiver from 0, so ch 1 writes /api/rf/channels/0.
    // The body carries kHz, for example {"frequency":542900}.
    const HttpsReply r = s.put_json("/api/rf/channels/" + std::to_string(ch - 1), Json{{"frequency", khz}}.dump());
    return r.status >= 200 && r.status < 300;
  } catch (...) {
    return false;
  }
}

// The thread holds a shared_ptr to the connection, so the object lives until loop has returned,
// even after the client's map has dropped it.
void V2Conn::start() {
  auto self = std::static_pointer_cast<V2Conn>(shared_from_this());
  client_->run().spawn("senn-v2", [self] {
    try {
      self->loop();
    } catch (...) {
      dbg("ssc connection");
    }
  });
}

void V2Conn::loop() {
  const SscOptions& o = client_->options();
  const SscTimings& t = o.timings;
  V2Pipe s(ip_, o.v2_port, client_->v2_user(), client_->v2_pass(), t.v2_timeout, o.v2_body_max, &stop_);
  // At least 1, because the cycle number is divided by it below.
  const int every = std::max(1, t.v2_slow_every);
  long long cycle = 0;
  // Cards and device offline, the connection closed; the next cycle after the wait is slow.
  auto lost = [&] {
    for (auto& [n, card] : cards_) card["online"] = false;
    client_->mark_offline(ip_);
    s.close();
    cycle = 0;
  };
  while (running()) {
    double wait = t.v2_fast;
    try {
      std::string pin = client_->pin_of(ip_);
      if (pin.empty()) {
        // First confirmed use: the key is learned from a handshake alone, nothing sent.
        pin = s.learn_key();
        client_->learn_pin(ip_, pin);
      }
      s.set_pin(pin);
      // With 6, cycles 0, 6 and 12 are slow and those between read only the meters.
      const Cycle c = cycle % every == 0 ? slow_cycle(s) : fast_cycle(s);
      // Reached when no PinMismatch was thrown, so a refused password clears the mark too.
      client_->set_cert_changed(ip_, false);
      // After a stop the result is dropped, so an ended connection does not write to the table
      // again.
      if (!running()) break;
      if (c == Cycle::refused) {
        client_->set_bad_pass(ip_, true);
        lost();
        wait = t.v2_refused;
      } else {
        client_->set_bad_pass(ip_, false);
        SennheiserClient::Published p;
        p.model = model_;
        p.device_id = "EW-DX";
        p.serial = serial_;
        for (const auto& [n, card] : cards_) p.channels[std::to_string(n + 1)] = card;
        client_->publish(ip_, std::move(p));
        ++cycle;
      }
    } catch (const PinMismatch&) {
      if (!running()) break;
      client_->set_cert_changed(ip_, true);
      lost();
      // A changed key gets the same wait as a refused password, not the one for a lost connection.
      wait = t.v2_refused;
    } catch (const TransportError&) {  // no answer: normal, not logged
      if (!running()) break;
      lost();
      wait = t.v2_retry;
    } catch (...) {
      dbg("ssc v2 " + ip_);
      if (!running()) break;
      lost();
      wait = t.v2_retry;
    }
    if (!pause(wait)) break;
  }
}

}  // namespace

// ---------------------------------------------------------------- options

const SscOptions& env_options() {
  // Read once, on first use; later changes to the environment have no effect on this process.
  static const SscOptions opts = [] {
    SscOptions o;
    o.v1_port = env_port("SENN_SSC_PORT", 45);
    o.v1_tcp = env_text("SENN_SSC_TCP").value_or("0") == "1";
    o.v2_port = env_port("SENN_SSCV2_PORT", 443);
    const double fast = env_number("SENN_SSCV2_FAST", 0.4);
    o.timings.v2_fast = fast >= 0 && fast <= 60 ? fast : 0.4;
    const double every = env_number("SENN_SSCV2_SLOW_EVERY", 6);
    // Unset gives 6, while a number outside the range gives 1, which makes every cycle slow.
    o.timings.v2_slow_every = every >= 1 && every <= 1e6 ? static_cast<int>(every) : 1;
    return o;
  }();
  return opts;
}

// Keeps the order of first appearance. Host names fail inet_pton and are dropped, as are addresses
// that shure::allowed turns down.
std::vector<std::string> allowed_addresses(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& raw : ips) {
    const std::string ip = trim(raw);
    in_addr a{};
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1 || !shure::allowed(ip)) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// ---------------------------------------------------------------- connections

bool SscConn::running() const {
  // stop_ ends this one connection, the generation all connections of a run.
  return !stop_ && client_->run().live(gen_);
}

bool SscConn::pause(double seconds) {
  // stop_ is looked at after the wait, so a stop that came during it is reported as well.
  return client_->run().pause(seconds, gen_) && !stop_;
}

// ---------------------------------------------------------------- the client

SennheiserClient::SennheiserClient(std::vector<std::string> ips_configured, std::string v2_user, std::string v2_pass,
                                   SscOptions opts)
    : ips_configured_(std::move(ips_configured)),
      v2_user_(std::move(v2_user)),
      v2_pass_(std::move(v2_pass)),
      opts_(std::move(opts)) {
  // The environment only fills in what was passed empty; a configured user or password wins.
  if (v2_user_.empty()) v2_user_ = env_text("SENN_SSCV2_USER").value_or("");
  if (v2_pass_.empty()) v2_pass_ = env_text("SENN_SSCV2_PASS").value_or("");
  // Non-blocking, so neither the write that wakes the reader nor the read that resets the counter
  // can hang.
  v1_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (v1_wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SennheiserClient::~SennheiserClient() {
  // The reader and discovery threads hold a shared_ptr to the client while they run, so neither is
  // still using the eventfd when it is closed here.
  run_.stop();
  ::close(v1_wake_);
}

void SennheiserClient::wake_v1() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(v1_wake_, &one, sizeof one);
}

void SennheiserClient::add_v1(std::shared_ptr<SscConn> c) {
  const unsigned gen = c->gen();
  bool spawn = false;
  {
    MutexLock hold(v1_mutex_);
    v1_new_.push_back(std::move(c));
    // Only the first v1 unit of a generation starts a reader; later ones are handed to the reader
    // already started.
    spawn = v1_reader_gen_ != gen;
    v1_reader_gen_ = gen;
  }
  if (spawn) {
    auto self = shared_from_this();
    run_.spawn("senn-v1", [self, gen] {
      try {
        read_v1(*self, gen);
      } catch (...) {
        dbg("ssc v1 reader");
      }
    });
  }
  // Comes after the queueing, so a reader asleep in poll finds the new unit as soon as it wakes.
  wake_v1();
}

std::vector<std::shared_ptr<SscConn>> SennheiserClient::take_new_v1(unsigned gen) {
  std::vector<std::shared_ptr<SscConn>> out;
  MutexLock hold(v1_mutex_);
  for (auto it = v1_new_.begin(); it != v1_new_.end();) {
    // Units of another generation stay queued for the reader of that run.
    if ((*it)->gen() == gen) {
      out.push_back(std::move(*it));
      it = v1_new_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

// A null only means all channels. Otherwise just the listed ones are copied, and a listed channel
// that does not exist is left out instead of being returned empty.
Json ssc_record(const std::string& ip, const Json& d, const std::vector<std::string>* only) {
  Json chans = Json::object();
  if (auto all = d.find("channels"); all != d.end() && all->is_object()) {
    if (!only) {
      chans = *all;
    } else {
      for (const auto& chn : *only)
        if (auto c = all->find(chn); c != all->end()) chans[chn] = *c;
    }
  }
  Json out{{"ip", ip},
           {"model", d.value("model", "Sennheiser")},
           {"device_id", d.value("device_id", "Sennheiser")},
           {"serial", d.value("serial", "")},
           {"vendor", "Sennheiser"},
           {"online", d.value("online", false)},
           {"channels", std::move(chans)}};
  if (d.contains("refused")) out["refused"] = d["refused"];
  return out;
}

}  // namespace

StatusMap SennheiserClient::get_status() {
  StatusMap out = Json::object();
  table_.with([&](const auto& rows) {
    rows.each([&](const std::string& ip, const Json& d) { out[ip] = ssc_record(ip, d, nullptr); });
  });
  return out;
}

StatusMap SennheiserClient::get_channels(const ChannelPick& pick) {
  StatusMap out = Json::object();
  table_.with([&](const auto& rows) {
    rows.each([&](const std::string& ip, const Json& d) {
      // An address that was asked for but has no row gets no entry at all.
      if (auto want = pick.find(ip); want != pick.end()) out[ip] = ssc_record(ip, d, &want->second);
    });
  });
  return out;
}

void SennheiserClient::publish(const std::string& ip, Published p) {
  bool any = false;
  // A device counts as online when at least one of its channels does; with no channels it is
  // offline.
  for (const auto& [n, c] : p.channels.items()) any = any || c.value("online", false);
  Json old;  // freed outside the lock
  table_.with([&](auto& rows) {
    Json& d = rows.add(ip);
    if (!d.is_object()) d = Json::object();
    d["ip"] = ip;
    d["model"] = p.model;
    d["device_id"] = p.device_id;
    d["vendor"] = "Sennheiser";
    // An empty serial leaves the stored one alone, as SSC v1 publishes none.
    if (!p.serial.empty()) d["serial"] = p.serial;
    d["online"] = any;
    old = std::exchange(d["channels"], std::move(p.channels));
  });
}

void SennheiserClient::mark_offline(const std::string& ip) {
  table_.with([&](auto& rows) {
    // Looks the row up without creating it, so an address that never answered does not appear in
    // the table. Known channels keep their last values and change only their online flag.
    Json* d = rows.find(ip);
    if (!d) return;
    (*d)["online"] = false;
    if (auto ch = d->find("channels"); ch != d->end())
      for (auto& [n, c] : ch->items()) c["online"] = false;
  });
}

void SennheiserClient::set_bad_pass(const std::string& ip, bool bad) {
  MutexLock hold(sets_mutex);
  if (bad)
    bad_pass.insert(ip);
  else
    bad_pass.erase(ip);
}

// Has to run before polling starts, as it does in _new_senn_backend: a V2Conn that finds no pin
// learns the key afresh.
void SennheiserClient::set_pins(std::map<std::string, std::string> pins, PinSaver saver) {
  MutexLock hold(sets_mutex);
  pins_ = std::move(pins);
  pin_saver_ = std::move(saver);
}

bool SennheiserClient::confirmed(const std::string& ip) const {
  return std::find(ips_configured_.begin(), ips_configured_.end(), ip) != ips_configured_.end();
}

std::string SennheiserClient::pin_of(const std::string& ip) const {
  MutexLock hold(sets_mutex);
  auto it = pins_.find(ip);
  return it == pins_.end() ? std::string() : it->second;
}

void SennheiserClient::learn_pin(const std::string& ip, const std::string& pin) {
  PinSaver saver;
  {
    MutexLock hold(sets_mutex);
    pins_[ip] = pin;
    // Copied so that the saver, which takes another lock and writes a file, runs without
    // sets_mutex. If saving fails, the pin still holds in memory for this client.
    saver = pin_saver_;
  }
  if (!saver) return;
  try {
    saver(ip, pin);
  } catch (...) {
    dbg("save ssc pin");
  }
}

void SennheiserClient::set_cert_changed(const std::string& ip, bool changed) {
  {
    MutexLock hold(sets_mutex);
    // The poll loop calls this on every cycle, so the usual case, no change, ends here without
    // touching the table.
    if (changed == static_cast<bool>(cert_changed.count(ip))) return;
    if (changed)
      cert_changed.insert(ip);
    else
      cert_changed.erase(ip);
  }
  table_.with([&](auto& rows) {
    Json* d = rows.find(ip);
    if (!d) return;
    if (changed)
      (*d)["refused"] = CERT_CHANGED_TEXT;
    else
      d->erase("refused");
  });
}

void SennheiserClient::set_flooding(const std::string& ip, bool on) {
  MutexLock hold(sets_mutex);
  if (on)
    flooding.insert(ip);
  else
    flooding.erase(ip);
}

std::vector<std::string> SennheiserClient::found_list() const {
  MutexLock hold(sets_mutex);
  return {found.begin(), found.end()};
}

std::optional<Json> SennheiserClient::status() {
  Json e{{"name", "Sennheiser"}};
  // Counted before sets_mutex is taken, so the table's lock and this one are not held together.
  const size_t devs = table_.with([](const auto& rows) { return rows.size(); });
  MutexLock hold(sets_mutex);
  e["configured"] = !ips_configured_.empty() || !found.empty();
  e["connected"] = static_cast<int>(conns.size());
  e["devices"] = static_cast<int>(devs);
  e["found"] = Json(std::vector<std::string>(found.begin(), found.end()));
  e["needs_pass"] = Json(std::vector<std::string>(needs_pass.begin(), needs_pass.end()));
  e["bad_pass"] = Json(std::vector<std::string>(bad_pass.begin(), bad_pass.end()));
  e["has_pass"] = has_pass();
  e["unconfirmed"] = Json(std::vector<std::string>(unconfirmed.begin(), unconfirmed.end()));
  e["cert_changed"] = Json(std::vector<std::string>(cert_changed.begin(), cert_changed.end()));
  e["dropped"] = dropped_.load();
  e["flooding"] = Json(std::vector<std::string>(flooding.begin(), flooding.end()));
  return e;
}

// Removes rows only. The connections stay, and a receiver that comes back gets a new row with its
// next publish.
std::optional<int> SennheiserClient::purge_offline() {
  return static_cast<int>(table_.with(
      [](auto& rows) { return rows.erase_if([](const std::string&, const Json& d) { return !_dev_online(d); }); }));
}

bool SennheiserClient::identify(const std::string& ip, std::optional<int>) {
  std::shared_ptr<SscConn> c;
  {
    MutexLock hold(sets_mutex);
    // The pointer is copied under the lock and used outside it, so a slow receiver does not block
    // other callers, and the object survives a stop in the meantime.
    if (auto it = conns.find(ip); it != conns.end()) c = it->second;
  }
  return c && c->identify();
}

Backend::FreqWrite SennheiserClient::set_frequency(const std::string& ip, int ch, long long hz) {
  // The receivers are tuned in whole kHz: 542900000 Hz is passed on as 542900, while 542900500 Hz
  // fails instead of being rounded.
  if (hz <= 0 || hz % 1000 != 0) return FreqWrite::failed;
  std::shared_ptr<SscConn> c;
  {
    MutexLock hold(sets_mutex);
    if (auto it = conns.find(ip); it != conns.end()) c = it->second;
  }
  return c && c->set_frequency(ch, hz / 1000) ? FreqWrite::sent : FreqWrite::failed;
}

bool SennheiserClient::_ssc_v1_answers(const std::string& ip) {
  try {
    Udp s;
    // Connected, so a closed port's ICMP refusal ends the wait at once.
    const sockaddr_in sa = address(ip, opts_.v1_port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (!send_to(s.fd, ip, opts_.v1_port, v1_ping())) return false;
    std::string answer;
    // Any reply that starts with an opening brace after trimming counts as SSC v1. The wait also
    // ends early when polling stops.
    return recv_from(
               s.fd, ip, opts_.timings.v1_answer, [this] { return polling(); }, answer) &&
           trim(answer).rfind('{', 0) == 0;
  } catch (...) {
    dbg("ssc v1 probe");
    return false;
  }
}

bool SennheiserClient::_v2_port_open(const std::string& ip) {
  try {
    // Only the TCP connect is tried and no request is sent, so any listener on this port counts as
    // open.
    TcpSocket::connect(ip, opts_.v2_port, opts_.timings.v2_probe);
    return true;
  } catch (...) {
    dbg("ssc v2 probe");
    return false;
  }
}

void SennheiserClient::_attach(const std::string& ip, bool configured) {
  {
    MutexLock hold(sets_mutex);
    // A cheap first check that spares connected receivers the probes. The probes run without the
    // lock because they can take until their time-outs.
    if (conns.count(ip) || !polling()) return;
  }
  const bool v1 = _ssc_v1_answers(ip);
  const bool v2 = !v1 && _v2_port_open(ip);
  MutexLock hold(sets_mutex);
  const unsigned gen = run_.generation();
  // Checked again because things may have changed during the probes. stop_polling ends the run
  // before it takes this lock, so a connection is either added in time to be stopped there or not
  // added at all.
  if (!run_.running() || conns.count(ip)) return;
  if (!configured && !v1 && !v2) {
    // mDNS chatter from other gear must not produce a card.
    found.erase(ip);
    return;
  }
  found.insert(ip);
  // A v2 receiver known only from mDNS is listed but not connected, so the password is used only
  // with configured addresses. SSC v1 sends no password here and needs no such step.
  if (v2 && !configured && !confirmed(ip)) {
    unconfirmed.insert(ip);
    return;
  }
  unconfirmed.erase(ip);
  // Without a password the address is only listed. A configured one is tried again on the next
  // discovery pass.
  if (v2 && !has_pass()) {
    needs_pass.insert(ip);
    return;
  }
  needs_pass.erase(ip);
  std::shared_ptr<SscConn> c;
  // A configured address that answered neither probe gets a V1Conn, which keeps trying to open a
  // session.
  if (v2)
    c = std::make_shared<V2Conn>(shared_from_this(), ip, gen);
  else
    c = std::make_shared<V1Conn>(shared_from_this(), ip, gen);
  conns[ip] = c;
  // Runs with sets_mutex held, so start must not take that lock: the v1 one takes v1_mutex_ and
  // the v2 one only starts a thread.
  c->start();
}

void SennheiserClient::mdns_datagram(std::string_view data, const std::string& sender) {
  // Other services' mDNS traffic is dropped before any probe. The address used is the datagram's
  // sender, not one named inside it.
  if (!is_ssc_answer(data) || !shure::allowed(sender)) return;
  _attach(sender, false);
}

void SennheiserClient::_discover_and_connect(unsigned gen) {
  // Either the option or SENN_MDNS=0 turns browsing off; configured addresses are still tried.
  const bool mdns = opts_.mdns && env_text("SENN_MDNS").value_or("1") != "0";
  while (run_.live(gen)) {
    for (const auto& ip : ips_configured_) {
      // Looked at before each address, because a single probe can take as long as its time-out.
      if (!run_.live(gen)) break;
      _attach(ip, true);
    }
    if (mdns && run_.live(gen)) {
      try {
        if (opts_.browse)
          opts_.browse();
        else
          _mdns_browse();
      } catch (...) {
        dbg("ssc mdns browse");
      }
    }
    // Each pass also finds receivers switched on since the last one; those already connected
    // return from _attach straight away.
    if (!run_.pause(opts_.timings.discovery_period, gen)) break;
  }
}

void SennheiserClient::start_polling() {
  const auto gen = run_.start();
  // Without a new generation no second discovery thread is started.
  if (!gen) return;
  auto self = shared_from_this();
  run_.spawn("senn-discover", [self, g = *gen] {
    try {
      self->_discover_and_connect(g);
    } catch (...) {
      dbg("ssc discovery");
    }
  });
}

void SennheiserClient::stop_polling() {
  // The run ends first, so that _attach adds nothing once the map has been swapped out.
  run_.stop();
  std::map<std::string, std::shared_ptr<SscConn>> old;
  {
    MutexLock hold(sets_mutex);
    old.swap(conns);
  }
  // Done outside the lock, on the map taken over above.
  for (auto& [ip, c] : old) c->stop();
  // Wakes the v1 reader so that it sees the end of the run and closes its sockets now instead of
  // at its next time-out.
  wake_v1();
}

}  // namespace tess::backends::sennheiser_ssc
