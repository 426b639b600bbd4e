/*
 * Runs one background thread per enabled start, which owns the mosquitto client and carries all
 * traffic with the broker. start_link fills a Session and hands it to run_link, which samples the
 * station into the session's queue, connects when due, publishes what the queue has marked and
 * lets mosquitto_loop call the callbacks; these set the flags in Session and update STATUS and
 * VIEW. Other threads meet the link through STATUS under its mutex, VIEW and the
 * METERS_WANTED_UNTIL deadline.
 */
#include "site/site_link.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/thread_annotations.h"
#include "platform/run.h"
#include "site/latest_queue.h"
#include "site/publisher.h"
#include "site/topics.h"

namespace tess::site {

namespace {

// Meters go at this rate (2 Hz); the whole state (the dearer look) every STATE_EVERY passes,
// so a change reaches the broker within a second.
constexpr double SAMPLE_S = METER_INTERVAL_S;
constexpr int STATE_EVERY = 2;
// The cap keeps a returning broker seen within 5 s by every station, with jitter.
constexpr double BACKOFF_MIN_S = 0.5, BACKOFF_MAX_S = 3.0;
constexpr int KEEPALIVE_S = 5;  // the broker sends the last will within 1.5 of these
// Bounds one turn of the loop: a resend of 8192 topics takes 16 turns, with mosquitto_loop running
// between them to keep the session serviced.
constexpr std::size_t SEND_BATCH = 512;

constexpr double METERS_WANTED_S = 30;

// Never destroyed: the link thread may still be inside when the process ends.
platform::Run& RUN = *new platform::Run;
std::atomic<double> METERS_WANTED_UNTIL{0};
SiteView VIEW;
Mutex STATUS_MUTEX;
LinkStatus STATUS GUARDED_BY(STATUS_MUTEX);

// fn runs with STATUS_MUTEX held, so it must not call set_status or link_status, which take the
// same mutex. Callers build their texts beforehand to keep the hold short.
void set_status(const std::function<void(LinkStatus&)>& fn) {
  MutexLock hold(STATUS_MUTEX);
  fn(STATUS);
}

// The state of one run. The thread's lambda shares ownership of it, which keeps it alive for the
// callbacks: mosquitto hands them only a raw pointer.
struct Session {
  SiteSettings settings;
  std::string station;
  std::string state_topic;
  unsigned gen = 0;
  LatestQueue queue;
  bool always_meters = false;  // a site view alone
  std::atomic<bool> connected{false};
  // Tells run_link that on_connect has already stored the broker's reason, so the loop's own error
  // must not overwrite it.
  std::atomic<bool> refused{false};
  bool meters_subscribed = false;  // link thread only
};

bool meters_wanted(const Session& s) {
  return s.always_meters || core::mono_seconds() < METERS_WANTED_UNTIL.load();
}

void subscribe_meters(mosquitto* m, Session& s, bool on) {
  const std::string f = meters_filter(s.settings.site);
  if (on)
    mosquitto_subscribe(m, nullptr, f.c_str(), 0);
  else
    mosquitto_unsubscribe(m, nullptr, f.c_str());
  s.meters_subscribed = on;
}

// Called from mosquitto_loop once the broker has answered. Only here does the session count as
// connected; an open socket alone is not enough to publish.
void on_connect(mosquitto* m, void* arg, int rc) {
  auto* s = static_cast<Session*>(arg);
  if (rc != 0) {
    s->refused = true;
    const std::string why = connack_text(rc);
    set_status([&](LinkStatus& st) { st.error = why; });
    mosquitto_disconnect(m);
    return;
  }
  s->connected = true;
  // A new session may be a broker that lost everything: the current state again, once.
  s->queue.resend_all();
  for (const std::string& f : state_filters(s->settings.site)) mosquitto_subscribe(m, nullptr, f.c_str(), 0);
  // The client asks for clean sessions, so the broker remembers no earlier subscription. A stale
  // true would make run_link send a needless unsubscribe when nobody wants the meters.
  s->meters_subscribed = false;
  if (meters_wanted(*s)) subscribe_meters(m, *s, true);
  set_status([](LinkStatus& st) {
    st.connected = true;
    st.error.clear();
    ++st.sessions;
  });
}

void on_disconnect(mosquitto*, void* arg, int) {
  auto* s = static_cast<Session*>(arg);
  s->connected = false;
  set_status([](LinkStatus& st) { st.connected = false; });
}

// Read-only: a message is shown, never acted on.
void on_message(mosquitto*, void* arg, const mosquitto_message* msg) {
  auto* s = static_cast<Session*>(arg);
  if (!msg || !msg->topic) return;
  // A message without a body, which is how a retained value is deleted, reaches the view as an
  // empty payload.
  const std::string_view payload(static_cast<const char*>(msg->payload), msg->payloadlen > 0 ? msg->payloadlen : 0);
  VIEW.take(s->settings.site, msg->topic, payload, core::mono_seconds());
}

std::string client_id(const std::string& station) {
  // The name is cut to 40 characters and a random number below 1000000 follows. make_client asks
  // for the id once per run, so it stays the same over reconnects.
  std::random_device rd;
  // Two stations given the same name must not keep throwing each other off the broker.
  return "tessarine-" + level(station).substr(0, 40) + "-" + std::to_string(rd() % 1000000);
}

std::string failure_text(int rc, const SiteSettings& s) {
  if (rc == MOSQ_ERR_TLS) return "TLS handshake failed (is the broker's CA file right?)";
  // Reads errno, so this has to be called straight after the failed mosquitto call, before
  // anything else can change it.
  if (rc == MOSQ_ERR_ERRNO) return std::string("cannot reach the broker: ") + strerror(errno);
  if (rc == MOSQ_ERR_CONN_LOST) return "connection to the broker lost";
  return std::string("broker link: ") + mosquitto_strerror(rc);
}

// The caller owns the client returned and must destroy it; null means that the run cannot start.
// Login, TLS and the will are all set here because they must be in place before the connect.
mosquitto* make_client(Session& s) {
  mosquitto* m = mosquitto_new(client_id(s.station).c_str(), true, &s);
  if (!m) return nullptr;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  if (!s.settings.username.empty())
    mosquitto_username_pw_set(m, s.settings.username.c_str(),
                              s.settings.password.empty() ? nullptr : s.settings.password.c_str());
  const auto addr = broker_address(s.settings);
  if (addr && addr->tls) {
    const SiteSettings& c = s.settings;
    auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    // mosquitto needs a CA file or a CA directory, so without a file of its own the station uses
    // the system's certificates.
    int rc = mosquitto_tls_set(m, opt(c.ca_file), c.ca_file.empty() ? "/etc/ssl/certs" : nullptr, opt(c.cert_file),
                               opt(c.key_file), nullptr);
    // The 1 makes the client verify the broker's certificate and give up the handshake when that
    // fails.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      set_status([&](LinkStatus& st) { st.error = "TLS set-up failed (check the CA, certificate and key files)"; });
      mosquitto_destroy(m);
      return nullptr;
    }
  }
  // Retained, and on the topic where Publisher puts ONLINE, so a viewer who subscribes after the
  // station vanished still learns that it is offline.
  mosquitto_will_set(m, s.state_topic.c_str(), static_cast<int>(OFFLINE.size()), OFFLINE.data(), 0, true);
  return m;
}

// Each turn samples if due, connects if due, then either moves traffic or waits out the back-off.
// Sampling goes on without a broker: the queue keeps only the latest values, so a reconnect finds
// them current.
void run_link(std::shared_ptr<Session> s, StationSource source, bool publish) {
  const auto addr = broker_address(s->settings);
  if (!addr) {
    set_status([](LinkStatus& st) { st.error = "no broker address in the site setting"; });
    return;
  }
  mosquitto* m = make_client(*s);
  if (!m) return;
  Publisher pub(s->settings.site, s->station);
  std::mt19937 jitter{std::random_device{}()};
  double backoff = BACKOFF_MIN_S, next_try = 0, next_sample = 0;
  int pass = 0;
  bool socket_open = false;
  while (RUN.live(s->gen)) {
    try {
      const double now = core::mono_seconds();
      if (publish && now >= next_sample) {
        next_sample = now + SAMPLE_S;
        // Even passes take the full look and odd ones the meters alone; a source without a meters
        // function gets the full look on each pass.
        if (pass++ % STATE_EVERY == 0 || !source.meters) {
          Json cards = source.cards ? source.cards() : Json::array();
          Json plan = source.plan ? source.plan() : Json(nullptr);
          pub.sample(cards, plan, now, core::wall_seconds(), s->queue);
        } else {
          pub.sample_meters(source.meters(), now, core::wall_seconds(), s->queue);
        }
      }
      if (!socket_open && now >= next_try) {
        s->refused = false;
        const int rc = mosquitto_connect(m, addr->host.c_str(), addr->port, KEEPALIVE_S);
        // Success here means only that the connection is open; s->connected waits for the broker's
        // answer in on_connect.
        socket_open = rc == MOSQ_ERR_SUCCESS;
        if (!socket_open) {
          const std::string why = failure_text(rc, s->settings);
          set_status([&](LinkStatus& st) { st.error = why; });
        }
      }
      if (socket_open) {
        if (s->connected && meters_wanted(*s) != s->meters_subscribed) subscribe_meters(m, *s, !s->meters_subscribed);
        // While mosquitto still has bytes to write, messages stay in the queue, where a newer
        // payload replaces an older one instead of lining up behind it.
        if (s->connected && !mosquitto_want_write(m))
          for (const Message& msg : s->queue.take(SEND_BATCH)) {
            const int rc = mosquitto_publish(m, nullptr, msg.topic.c_str(), static_cast<int>(msg.payload.size()),
                                             msg.payload.data(), 0, msg.retain);
            if (rc == MOSQ_ERR_SUCCESS) set_status([](LinkStatus& st) { ++st.sent; });
          }
        // Waits up to 50 ms for traffic, which also paces the thread while the socket is open. The
        // callbacks for connects and messages run in here.
        const int rc = mosquitto_loop(m, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS || s->refused) {
          if (!s->refused) {
            const std::string why = failure_text(rc, s->settings);
            set_status([&](LinkStatus& st) { st.error = why; });
          }
          mosquitto_disconnect(m);
          socket_open = false;
          s->connected = false;
          set_status([](LinkStatus& st) { st.connected = false; });
        } else if (s->connected) {
          // Reset only once the broker has accepted the session, so one that takes the connection
          // but refuses the login still meets growing waits.
          backoff = BACKOFF_MIN_S;
        }
      }
      if (!socket_open) {
        // True just after a failed attempt or a lost session; later turns of the same wait skip
        // it, so the wait is not stretched. Repeated failures wait about 0.5, 1, 2, 3 and 3 s,
        // each times 0.8 to 1.2.
        if (next_try <= now) {
          next_try = now + backoff * std::uniform_real_distribution<double>(0.8, 1.2)(jitter);
          backoff = std::min(backoff * 2, BACKOFF_MAX_S);
        }
        set_status([&](LinkStatus& st) { st.next_try_in_s = std::max(0.0, next_try - now); });
        // At most 0.25 s at a time, so sampling keeps its rate during a longer back-off.
        RUN.pause(std::min(SAMPLE_S / 2, std::max(0.01, next_try - now)), s->gen);
      }
    } catch (...) {
      // An exception, from a source function for example, costs one turn and a second's pause; the
      // thread and its connection carry on.
      dbg("site link");
      RUN.pause(1.0, s->gen);
    }
  }
  if (socket_open) {
    // A station that is switched off says so itself rather than leaving it to the will.
    mosquitto_publish(m, nullptr, s->state_topic.c_str(), static_cast<int>(OFFLINE.size()), OFFLINE.data(), 0, true);
    // One more turn gives the message a chance to leave. After a clean disconnect the broker
    // discards the will, so nothing else would say offline.
    mosquitto_loop(m, 50, 1);
    mosquitto_disconnect(m);
  }
  mosquitto_destroy(m);
}

}  // namespace

std::string connack_text(int rc) {
  switch (rc) {
    case 1:
      return "the broker refused the connection: it does not speak MQTT 3.1.1";
    case 2:
      return "the broker refused this station's client id";
    case 3:
      return "the broker is unavailable";
    case 4:
    case 5:
      return "the broker refused the login: wrong user name or password (or not allowed)";
    default:
      return "the broker refused the connection (code " + std::to_string(rc) + ")";
  }
}

std::string station_name(const SiteSettings& s) {
  if (!s.station.empty()) return s.station;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "station";
}

// Ends the previous run before anything else, so disabled settings also stop the link and leave
// the view and the status cleared.
void start_link(const SiteSettings& settings, StationSource source, bool publish) {
  static std::once_flag lib;
  std::call_once(lib, [] { mosquitto_lib_init(); });
  RUN.stop();
  VIEW.clear();
  set_status([&](LinkStatus& st) { st = LinkStatus{settings.enabled}; });
  if (!settings.enabled) return;
  auto s = std::make_shared<Session>();
  s->settings = settings;
  s->station = station_name(settings);
  s->state_topic = topic(settings.site, s->station, Part::state);
  s->always_meters = !publish;
  // The latest settings win: a start that came in between is ended.
  std::optional<unsigned> gen;
  while (!(gen = RUN.start())) RUN.stop();
  // Set before the spawn, because run_link reads it without a lock.
  s->gen = *gen;
  RUN.spawn("site-link",
            [s, source = std::move(source), publish]() mutable { run_link(s, std::move(source), publish); });
}

void stop_link() {
  RUN.stop();
  set_status([](LinkStatus& st) { st.connected = false; });
}

void want_meters() {
  // Each call moves the deadline: one at 100 s keeps the meters until 130 s, another at 110 s
  // until 140 s. The link thread compares this with its subscription and changes it when they
  // differ.
  METERS_WANTED_UNTIL = core::mono_seconds() + METERS_WANTED_S;
}

LinkStatus link_status() {
  MutexLock hold(STATUS_MUTEX);
  return STATUS;
}

SiteView& site_view() {
  return VIEW;
}

}  // namespace tess::site
