#include "backends/sennheiser_ssc/sscv2_session.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "backends/sennheiser_ssc/ssc_protocol.h"

namespace tess::backends::sennheiser_ssc {
// Named (not anonymous): SscV2Session::Fixed holds these.
namespace curl_parts {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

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
  return p->stop && p->stop->load() ? 1 : 0;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

// The curl pin of the first certificate in a CURLINFO_CERTINFO list; empty when unreadable.
std::string key_pin_of(CURL* c) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
  std::string pem;
  for (curl_slist* l = info->certinfo[0]; l; l = l->next)
    if (std::string_view(l->data).rfind("Cert:", 0) == 0) pem = l->data + 5;
  if (pem.empty()) return {};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) return {};
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

}  // namespace curl_parts

using namespace curl_parts;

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
  f.body.clear();
  f.sink.overflow = false;
  f.err[0] = 0;
  const std::string url = "https://" + ip_ + ":" + std::to_string(port_) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, f.put.list);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, f.get.list);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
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
  if (!j || (j->is_object() && j->empty() && r.body.find('{') == std::string::npos)) return std::nullopt;
  return j;
}

}  // namespace tess::backends::sennheiser_ssc
