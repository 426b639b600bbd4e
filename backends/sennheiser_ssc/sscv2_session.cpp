/*
 * Sends HTTPS requests to one receiver in two ways. SscV2Session keeps a curl handle and runs one
 * request at a time through perform(); V2Pipe writes a batch of GETs to its own OpenSSL socket and
 * splits the answers out of the buffer in_. Both identify the receiver's key with key_pin_of(),
 * and a pin must be set before the connection it is meant to check. Transport failures leave both
 * as TransportError, of which PinMismatch is one kind.
 */
#include "backends/sennheiser_ssc/sscv2_session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "backends/sennheiser_ssc/ssc_protocol.h"
#include "core/clock.h"
#include "core/text.h"

namespace tess::backends::sennheiser_ssc {
// Named (not anonymous): SscV2Session::Fixed holds these.
namespace curl_parts {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

// curl takes any return value other than len as a write error. The limit is tested before the
// append, so the body never grows past max: with max 10 and 8 bytes held, 2 more pass and 3 do
// not.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body->size() + len > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->body->append(data, len);
  return len;
}

struct Progress {
  const std::atomic<bool>* stop;
  CURL* curl;
  std::string* tls;
};

// The TLS session is only reachable while the transfer runs, so its version is read here.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  if (p->tls->empty()) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(p->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals)
      if (const char* v = SSL_get_version(static_cast<SSL*>(info->internals))) *p->tls = v;
  }
  // A nonzero return makes curl abort the transfer; a null stop never does.
  return p->stop && p->stop->load() ? 1 : 0;
}

// curl keeps only the pointer to a header list, so this owner has to outlive the requests that use
// it. A copy of the struct would free the list twice.
struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

// "sha256//" and the Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (the form
// curl pins); empty when unreadable.
std::string key_pin_of(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return {};
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

// The pin of the first certificate in a CURLINFO_CERTINFO list; empty when unreadable.
std::string key_pin_of(CURL* c) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
  std::string pem;
  // certinfo[0] describes the receiver's own certificate as name:value entries; the one starting
  // with Cert: holds the PEM text after those 5 characters. The list belongs to the curl handle,
  // so this must run before curl_easy_cleanup.
  for (curl_slist* l = info->certinfo[0]; l; l = l->next)
    if (std::string_view(l->data).rfind("Cert:", 0) == 0) pem = l->data + 5;
  if (pem.empty()) return {};
  // The BIO reads pem in place, so the string must stay unchanged until the parse is done.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return {};
  std::string pin = key_pin_of(cert);
  X509_free(cert);
  return pin;
}

}  // namespace curl_parts

using namespace curl_parts;

// What the curl handle points into between requests. sink and prog hold the addresses of body and
// tls in the same object, so it must not be copied or moved, and it has to live as long as the
// handle.
struct SscV2Session::Fixed {
  Headers get, put;
  std::string tls, body;
  Sink sink{&body, 0};
  Progress prog{nullptr, nullptr, &tls};
  char err[CURL_ERROR_SIZE] = {0};
};

SscV2Session::SscV2Session(std::string ip, int port, std::string user, std::string pass, double timeout_s,
                           size_t body_max, const std::atomic<bool>* stop)
    : ip_(std::move(ip)),
      port_(port),
      user_(std::move(user)),
      pass_(std::move(pass)),
      timeout_s_(timeout_s),
      body_max_(body_max),
      stop_(stop) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SscV2Session::~SscV2Session() {
  close();
}

void SscV2Session::close() {
  // The handle goes first, because it still holds pointers to the header lists and buffers in
  // fixed_.
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
  fixed_.reset();
}

std::string SscV2Session::learn_key() {
  CURL* c = curl_easy_init();
  if (!c) throw TransportError("curl_easy_init");
  Progress prog{stop_, c, &tls_};
  const long ms = static_cast<long>(timeout_s_ * 1000);
  const std::string url = "https://" + ip_ + ":" + std::to_string(port_) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // curl_easy_perform returns after the handshake without sending a request. CERTINFO has to be
  // on, or there is no certificate list for key_pin_of() to read.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &prog);
  const CURLcode rc = curl_easy_perform(c);
  std::string key = rc == CURLE_OK ? key_pin_of(c) : std::string();
  curl_easy_cleanup(c);
  if (key.empty()) throw TransportError(rc == CURLE_OK ? "no certificate" : curl_easy_strerror(rc));
  return key;
}

HttpsReply SscV2Session::get(const std::string& path) {
  return perform("GET", path, nullptr);
}

HttpsReply SscV2Session::put_json(const std::string& path, const std::string& body) {
  return perform("PUT", path, &body);
}

HttpsReply SscV2Session::perform(const std::string& method, const std::string& path, const std::string* body) {
  // The handle is built on the first request and again after a close(). pin_, the credentials and
  // the limits are read only here, so set_pin() on a live handle has no effect until the
  // connection is dropped.
  if (!curl_) {
    curl_ = curl_easy_init();
    CURL* c = static_cast<CURL*>(curl_);
    if (!c) throw TransportError("curl_easy_init");
    fixed_ = std::make_unique<Fixed>();
    Fixed& f = *fixed_;
    f.get.add("Accept: application/json");
    f.put.add("Accept: application/json");
    f.put.add("Content-Type: application/json");
    f.sink.max = body_max_;
    f.prog = Progress{stop_, c, &f.tls};
    const long ms = static_cast<long>(timeout_s_ * 1000);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Receivers carry self-signed certificates for their own address: nothing to verify them
    // against. The price: a host that takes over a receiver's address on the show network
    // sees the password. The settings dialog says so.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // receivers are on the show network, never behind a proxy
    // Checked before the request (and its credentials) goes out.
    if (!pin_.empty()) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
    if (!user_.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, pass_.c_str());
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Refuses a body whose announced length is too big; collect() stops one that passes the cap
    // unannounced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_max_));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &f.prog);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, f.err);
  }
  CURL* c = static_cast<CURL*>(curl_);
  Fixed& f = *fixed_;
  // These outlast a request: collect() appends to body, and an old overflow flag or error text
  // would mislabel the next failure.
  f.body.clear();
  f.sink.overflow = false;
  f.err[0] = 0;
  const std::string url = "https://" + ip_ + ":" + std::to_string(port_) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, f.put.list);
    // POSTFIELDS alone would send a POST, so the method word is replaced. curl does not copy the
    // body; the caller's string must hold it until the transfer ends.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, f.get.list);
    // Undoes an earlier PUT on this handle, whose method word would otherwise stay in force for
    // the GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The text is copied before close() frees the error buffer. The overflow flag comes first
    // because curl would only report a failed write.
    const std::string why = f.sink.overflow ? "body too large" : f.err[0] ? f.err : curl_easy_strerror(rc);
    close();
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) throw PinMismatch(why);
    throw TransportError(why);
  }

  HttpsReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(f.body);
  if (!f.tls.empty()) tls_ = f.tls;
  return reply;
}

std::optional<Json> json_of(const HttpsReply& r) {
  if (r.status != 200) return std::nullopt;
  auto j = parse_answer(r.body);
  // parse_answer() turns a blank body into an empty object. Looking for a brace tells the two
  // apart: {} is returned as a value, an empty body gives nullopt.
  if (!j || (j->is_object() && j->empty() && r.body.find('{') == std::string::npos)) return std::nullopt;
  return j;
}

// ---------------------------------------------------------------- the pipelined connection

namespace {

// Receivers carry self-signed certificates for their own address: nothing to verify them
// against. The key is pinned instead, and checked before anything is sent.
SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // A batch's answers arrive together: one read of the socket takes several records.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, 16384);
    return c;
  }();
  return ctx;
}

// Bounds the bytes buffered while looking for the end of a head or of a chunk-size line. It is
// tested before each read, so in_ can pass it by one read.
constexpr size_t HEAD_MAX = 16 * 1024;

}  // namespace

V2Pipe::V2Pipe(std::string ip, int port, std::string user, std::string pass, double timeout_s, size_t body_max,
               const std::atomic<bool>* stop)
    : ip_(std::move(ip)), port_(port), timeout_s_(timeout_s), body_max_(body_max), stop_(stop) {
  if (!user.empty()) {
    const std::string plain = user + ":" + pass;
    // Base64 takes 4 characters for each 3 bytes begun, plus the zero that EVP_EncodeBlock writes:
    // 5 bytes need 4 * 2 + 1 = 9. The resize below cuts that zero off, or it would end up in the
    // header.
    std::string b64(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    b64.resize(static_cast<size_t>(n));
    auth_ = "Authorization: Basic " + b64 + "\r\n";
  }
}

V2Pipe::~V2Pipe() {
  close();
}

void V2Pipe::close() {
  // SSL_free does not close a descriptor given through SSL_set_fd, so that is done apart. in_ is
  // emptied so that leftovers of one connection are not read as answers on the next.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

void V2Pipe::wait(short want, double deadline) {
  for (;;) {
    if (stop_ && stop_->load()) throw TransportError("stopped");
    const double left = deadline - core::mono_seconds();
    if (left <= 0) throw TransportError("timed out");
    // Sliced only so a stop is seen while a receiver hangs; answers end the wait at once.
    pollfd p{fd_, want, 0};
    // A slice lasts at most 251 ms. The added 1 keeps a rest below a millisecond from becoming a
    // zero timeout and a busy loop: 0.0004 s gives 0 + 1.
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, 0.25) * 1000) + 1);
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw TransportError("poll");
  }
}

void V2Pipe::open(double deadline) {
  close();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr) != 1) throw TransportError("address");
  // Non-blocking, so that connecting, handshake and transfers all wait in wait(), where the
  // deadline and the stop flag are checked.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw TransportError("socket");
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) throw TransportError("connect");
    wait(POLLOUT, deadline);
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) throw TransportError("connect");
  }
  SSL_CTX* ctx = client_context();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) throw TransportError("tls");
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  for (int rc; (rc = SSL_connect(ssl)) != 1;)
    if (!wait_tls(rc, deadline)) throw TransportError("tls handshake");
  X509* cert = SSL_get1_peer_certificate(ssl);
  key_ = cert ? key_pin_of(cert) : std::string();
  if (cert) X509_free(cert);
  if (key_.empty()) throw TransportError("no certificate");
  // The handshake is complete but no request has gone out, so a host with the wrong key does not
  // get the credentials. An empty pin accepts any key.
  if (!pin_.empty() && key_ != pin_) {
    close();
    throw PinMismatch("the receiver's key is not the pinned one");
  }
}

std::string V2Pipe::learn_key() {
  // With pin_ emptied, open() takes whatever key it meets, even one that differs from the pin.
  // Both ways out put the pin back, and key_ survives close().
  const std::string keep = std::move(pin_);
  pin_.clear();
  try {
    open(core::mono_seconds() + timeout_s_);
  } catch (...) {
    pin_ = keep;
    close();
    throw;
  }
  pin_ = keep;
  close();
  return key_;
}

bool V2Pipe::wait_tls(int rc, double deadline) {
  // TLS may need to read during a write and the reverse, so the direction comes from OpenSSL. It
  // must be asked right after the failed call, before another one changes the error state.
  const int e = SSL_get_error(static_cast<SSL*>(ssl_), rc);
  if (e == SSL_ERROR_WANT_READ)
    wait(POLLIN, deadline);
  else if (e == SSL_ERROR_WANT_WRITE)
    wait(POLLOUT, deadline);
  else
    return false;
  return true;
}

void V2Pipe::write_all(const std::string& bytes, double deadline) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  size_t done = 0;
  while (done < bytes.size()) {
    // OpenSSL expects a retry with the same buffer and length; done does not move on a failed
    // call, so the next turn repeats both.
    const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (!wait_tls(n, deadline))
      throw TransportError("send");
  }
}

bool V2Pipe::fill(double deadline) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  char buf[16384];
  for (;;) {
    // Read first and wait after: OpenSSL may already hold buffered bytes, and poll would not
    // report those.
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // A close, a reset or a cut: the end of this connection.
    if (!wait_tls(n, deadline)) return false;
  }
}

bool V2Pipe::read_reply(HttpsReply& out, bool& closes, double deadline) {
  size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (in_.size() > HEAD_MAX) throw TransportError("head too large");
    // A close with nothing buffered falls between two answers and returns false, which lets
    // get_all() ask again. A close in the middle of a head is an error.
    const bool had = !in_.empty();
    if (!fill(deadline)) {
      if (had) throw TransportError("cut off");
      return false;
    }
  }
  const std::string head = core::lower(in_.substr(0, head_end));
  in_.erase(0, head_end + 4);
  if (head.rfind("http/1.", 0) != 0 || head.size() < 12) throw TransportError("not HTTP");
  // The status starts at offset 9, after "http/1.1 ", and strtol stops behind its digits. The 12
  // characters required above reach to the third digit.
  out.status = std::strtol(head.c_str() + 9, nullptr, 10);
  long long length = -1;
  bool chunked = false;
  // HTTP/1.0 closes by default and 1.1 does not; a Connection header with close or keep-alive
  // overrides either.
  closes = head.rfind("http/1.0", 0) == 0;
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = core::trim(std::string_view(line).substr(colon + 1));
    if (name == "content-length")
      length = std::strtoll(value.c_str(), nullptr, 10);
    else if (name == "transfer-encoding")
      chunked = value.find("chunked") != std::string::npos;
    else if (name == "connection")
      closes = value.find("close") != std::string::npos        ? true
               : value.find("keep-alive") != std::string::npos ? false
                                                               : closes;
  }
  out.body.clear();
  auto need = [&](size_t n) {
    while (in_.size() < n)
      if (!fill(deadline)) throw TransportError("cut off");
  };
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (in_.size() > HEAD_MAX) throw TransportError("bad chunk");
        if (!fill(deadline)) throw TransportError("cut off");
      }
      // The size is hex, and strtoul stops at the CR or at an extension: 1a gives 26, and need()
      // then asks for 28 bytes because a CRLF follows the data.
      const size_t size = std::strtoul(in_.c_str(), nullptr, 16);
      in_.erase(0, eol + 2);
      // Checked apart first: a lied size near the top of size_t would wrap the sum.
      if (size > body_max_ || out.body.size() + size > body_max_) throw TransportError("body too large");
      if (size == 0) {
        // Trailers, then the blank line.
        while ((eol = in_.find("\r\n")) != 0) {
          if (eol == std::string::npos) {
            if (!fill(deadline)) throw TransportError("cut off");
            continue;
          }
          in_.erase(0, eol + 2);
        }
        // Whatever follows this blank line belongs to the next answer and stays in in_.
        in_.erase(0, 2);
        break;
      }
      need(size + 2);
      out.body.append(in_, 0, size);
      in_.erase(0, size + 2);
    }
  } else if (length >= 0) {
    if (static_cast<size_t>(length) > body_max_) throw TransportError("body too large");
    need(static_cast<size_t>(length));
    out.body = in_.substr(0, static_cast<size_t>(length));
    in_.erase(0, static_cast<size_t>(length));
  } else {
    // No length: the body runs to the end of the connection.
    while (fill(deadline))
      if (in_.size() > body_max_) throw TransportError("body too large");
    out.body = std::move(in_);
    in_.clear();
    closes = true;
  }
  return true;
}

std::vector<HttpsReply> V2Pipe::get_all(const std::vector<std::string>& paths) {
  // One deadline covers the whole call, reconnects included. An empty list returns without
  // connecting.
  const double deadline = core::mono_seconds() + timeout_s_;
  std::vector<HttpsReply> out;
  out.reserve(paths.size());
  bool fresh_tried = false;
  while (out.size() < paths.size()) {
    const bool fresh = !ssl_;
    if (fresh) open(deadline);
    // A kept connection the receiver may have closed meanwhile: what it did not answer is sent
    // again once on a fresh one.
    const size_t batch = one_by_one_ ? 1 : paths.size() - out.size();
    std::string req;
    const std::string host = "Host: " + ip_ + ":" + std::to_string(port_) + "\r\n";
    // Starts at the first path without an answer, so out keeps the order of paths after a resend.
    for (size_t i = out.size(); i < out.size() + batch; ++i)
      req += "GET " + paths[i] + " HTTP/1.1\r\n" + host + auth_ + "Accept: application/json\r\n\r\n";
    try {
      write_all(req, deadline);
    } catch (const TransportError&) {
      close();
      if (fresh || fresh_tried) throw;
      fresh_tried = true;
      continue;
    }
    size_t got = 0;
    bool closes = false;
    while (got < batch && !closes) {
      HttpsReply r;
      if (!read_reply(r, closes, deadline)) break;
      out.push_back(std::move(r));
      ++got;
    }
    if (got > 0) fresh_tried = false;  // only a connection that answered nothing counts
    if (closes || got < batch) {
      close();
      if (got < batch) {
        // Silence on a kept connection earns one retry; silence on a fresh one ends the call.
        if (got == 0 && (fresh || fresh_tried)) throw TransportError("no answer");
        if (got == 0) fresh_tried = true;
        // With 4 paths and a close after the first answer, got is 1: that answer is kept, and the
        // other three go out singly. The flag is not cleared again, so later calls on this object
        // start that way too.
        if (got > 0 && batch > 1) one_by_one_ = true;  // answers one request per connection
      }
    }
  }
  return out;
}

}  // namespace tess::backends::sennheiser_ssc
