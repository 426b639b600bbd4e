// One keep-alive HTTPS connection to an SSC v2 receiver (libcurl), with Basic
// authentication, time limits and a cap on every body.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::backends::sennheiser_ssc {

// A receiver's resources are a few hundred bytes; a body past this is cut off and the
// request counts as failed, so a broken or hostile host cannot fill the memory.
inline constexpr size_t V2_BODY_MAX = 256 * 1024;

struct HttpsReply {
  long status = 0;
  std::string body;
};

// A request that did not get an answer (refused, time-out, TLS failure, body too large).
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The receiver's key is not the one pinned for its address: nothing was sent to it.
struct PinMismatch : TransportError {
  using TransportError::TransportError;
};

class SscV2Session {
 public:
  // stop (optional): a request in flight ends soon after it becomes true.
  SscV2Session(std::string ip, int port, std::string user, std::string pass, double timeout_s,
               size_t body_max = V2_BODY_MAX, const std::atomic<bool>* stop = nullptr);
  ~SscV2Session();
  SscV2Session(const SscV2Session&) = delete;
  SscV2Session& operator=(const SscV2Session&) = delete;

  // Before the first request: the receiver's public key must be this ("sha256//" + base64 of
  // the SHA-256 of its SubjectPublicKeyInfo), checked before anything is sent.
  void set_pin(std::string pin) { pin_ = std::move(pin); }
  // Only a TLS handshake, no request: the pin of the receiver's key. Throws TransportError.
  std::string learn_key();

  // Throws TransportError when no answer came; any status is an answer. No user name: no
  // credentials are sent at all.
  HttpsReply get(const std::string& path);
  HttpsReply put_json(const std::string& path, const std::string& body);
  // The TLS version of the last answered request ("TLSv1.3"), empty when unknown.
  std::string tls_version() const { return tls_; }
  // Drops the connection; the next request opens a new one.
  void close();

 private:
  HttpsReply perform(const std::string& method, const std::string& path, const std::string* body);

  const std::string ip_;
  const int port_;
  const std::string user_, pass_;
  const double timeout_s_;
  const size_t body_max_;
  const std::atomic<bool>* stop_;
  void* curl_ = nullptr;
  std::string tls_;
  std::string pin_;
  // Set up once per connection: the options that stay, the header lists, what the callbacks see.
  struct Fixed;
  std::unique_ptr<Fixed> fixed_;
};

// The reply's JSON value: status 200 and a JSON body; else nullopt.
std::optional<Json> json_of(const HttpsReply& r);

}  // namespace tess::backends::sennheiser_ssc

namespace tess::backends::sennheiser_ssc {

// The poll's connection to one SSC v2 receiver: keep-alive HTTPS (OpenSSL) that sends a batch
// of GETs in one write and reads the answers in order, so a cycle costs a few wake-ups instead
// of one per request. A receiver that answers one request per connection is served one by one.
// Same credentials, key pin and limits as SscV2Session.
class V2Pipe {
 public:
  V2Pipe(std::string ip, int port, std::string user, std::string pass, double timeout_s, size_t body_max = V2_BODY_MAX,
         const std::atomic<bool>* stop = nullptr);
  ~V2Pipe();
  V2Pipe(const V2Pipe&) = delete;
  V2Pipe& operator=(const V2Pipe&) = delete;

  void set_pin(std::string pin) { pin_ = std::move(pin); }
  // Only a TLS handshake, no request: the pin of the receiver's key. Throws TransportError.
  std::string learn_key();
  // One answer per path, in order (any status is an answer). Throws TransportError when they
  // did not all come, PinMismatch (before anything is sent) when the key is not the pinned one.
  std::vector<HttpsReply> get_all(const std::vector<std::string>& paths);
  HttpsReply get(const std::string& path) { return std::move(get_all({path}).at(0)); }
  void close();

 private:
  void open(double deadline);
  // Waits for the socket (want: POLLIN or POLLOUT) until the deadline or a stop.
  void wait(short want, double deadline);
  // After an OpenSSL call on the connection that returned rc: waits for what it wants; false
  // when it failed instead.
  bool wait_tls(int rc, double deadline);
  void write_all(const std::string& bytes, double deadline);
  // One answer from the connection; false when it closed before any byte of it.
  bool read_reply(HttpsReply& out, bool& closes, double deadline);
  bool fill(double deadline);  // more bytes into in_; false at the end of the stream

  const std::string ip_;
  const int port_;
  std::string auth_;  // the header line, empty without a user name
  const double timeout_s_;
  const size_t body_max_;
  const std::atomic<bool>* stop_;
  std::string pin_;
  std::string key_;  // of the last connection's receiver
  int fd_ = -1;
  void* ssl_ = nullptr;
  std::string in_;
  bool one_by_one_ = false;  // the receiver closed a connection with requests unanswered
};

}  // namespace tess::backends::sennheiser_ssc
