#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "core/thread_annotations.h"
#include "http/access_control.h"
#include "http/http_server.h"
#include "http/route_table.h"
#include "show/current_file.h"
#include "status/status_payload.h"

namespace tess::status {
namespace {

// One /status build serves every poll that arrives within a short window, so twenty phones
// cost one build a second instead of twenty. A show change (static revision), the demo switch
// or any POST makes the next poll build afresh.
struct CachedReply {
  std::shared_ptr<const std::string> text;
  long long static_rev = -1;
  long long post_gen = -1;
  bool demo = false;
  std::chrono::steady_clock::time_point at;
  bool building = false;
};

std::atomic<int> CACHE_MS{100};
Mutex CACHE_MUTEX;
CachedReply CACHE[2][2] GUARDED_BY(CACHE_MUTEX);  // [loopback][static_same]

// While one poll rebuilds a stale entry, the others that find it stale take the previous bytes
// (at most this much older than the window) instead of building the same reply again: phones
// polling in step would otherwise each build.
constexpr auto STALE_GRACE = std::chrono::milliseconds(500);

std::atomic<int> METERS_MS{50};

std::shared_ptr<const std::string> status_text(bool loopback, const std::string& rev) {
  const long long static_rev = show::STATIC_REV.load();
  const bool same = rev == std::to_string(static_rev);
  const long long gen = http::post_generation();
  const bool demo = backends::demo();
  const auto now = std::chrono::steady_clock::now();
  const auto life = std::chrono::milliseconds(CACHE_MS.load());
  {
    MutexLock hold(CACHE_MUTEX);
    CachedReply& c = CACHE[loopback][same];
    const bool valid = c.text && life.count() > 0 && c.static_rev == static_rev && c.post_gen == gen && c.demo == demo;
    if (valid && (now - c.at < life || (c.building && now - c.at < life + STALE_GRACE)))
      return c.text;  // the bytes are shared, not copied under the mutex
    if (valid) c.building = true;
  }
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(to_json_text(status_reply(build_status(loopback), loopback, rev)));
  } catch (...) {
    MutexLock hold(CACHE_MUTEX);
    CACHE[loopback][same].building = false;
    throw;
  }
  MutexLock hold(CACHE_MUTEX);
  CachedReply& c = CACHE[loopback][same];
  c.building = false;
  // A change that landed during the build leaves the entry stale-marked, so it is not kept.
  if (show::STATIC_REV.load() == static_rev && (!c.text || c.at <= now))
    c = CachedReply{text, static_rev, gen, demo, now};
  return text;
}

// /meters: one serialisation serves every poll while it is younger than METERS_MS. The page
// polls every 250 ms and the gear streams at 100 ms, so 50 phones cost at most 20 builds a
// second instead of 200, and a value is never older in the reply than the window.
struct MeterText {
  std::shared_ptr<const std::string> text;
  long long post_gen = -1;
  bool demo = false;
  std::chrono::steady_clock::time_point at;
  bool building = false;
};
Mutex METERS_MUTEX;
MeterText METERS GUARDED_BY(METERS_MUTEX);
std::atomic<long long> METER_BUILDS{0};

std::shared_ptr<const std::string> meters_text() {
  const long long gen = http::post_generation();
  const bool demo = backends::demo();
  const auto now = std::chrono::steady_clock::now();
  const auto life = std::chrono::milliseconds(METERS_MS.load());
  {
    MutexLock hold(METERS_MUTEX);
    const bool valid = METERS.text && life.count() > 0 && METERS.post_gen == gen && METERS.demo == demo;
    // A poll that finds the window over while another poll builds takes the last bytes.
    if (valid && (now - METERS.at < life || (METERS.building && now - METERS.at < life + STALE_GRACE)))
      return METERS.text;
    if (valid) METERS.building = true;
  }
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(to_json_text(meter_keys(backends::current_client().get_meters())));
  } catch (...) {
    text = std::make_shared<const std::string>(to_json_text(Json::object()));
  }
  ++METER_BUILDS;
  MutexLock hold(METERS_MUTEX);
  METERS.building = false;
  if (!METERS.text || METERS.at <= now) METERS = MeterText{text, gen, demo, now};
  return text;
}

}  // namespace

long long meter_builds() {
  return METER_BUILDS.load();
}

void set_meters_cache_ms(int ms) {
  METERS_MS = ms;
  MutexLock hold(METERS_MUTEX);
  METERS = MeterText{};
}

void set_status_cache_ms(int ms) {
  CACHE_MS = ms;
  MutexLock hold(CACHE_MUTEX);
  for (auto& row : CACHE)
    for (auto& c : row) c = CachedReply{};
}

void register_status_routes(http::RouteTable& routes) {
  routes.get("/status", http::Access::reader, [](http::Request& r) {
    if (!http::_reader_ok(r)) return r.status(403);
    r.send(*status_text(http::_host(r), r.q("rev")));
  });
  routes.get("/api/v1/state", http::Access::reader, [](http::Request& r) {
    if (!http::_reader_ok(r)) return r.status(403);
    // Serialised once: the tag is the digest of exactly the bytes sent.
    const std::string body = to_json_text(integration_state(build_status(http::_host(r))));
    const std::string tag = etag_of(body);
    if (r.header("If-None-Match") == tag) return r.status(304, {{"ETag", tag}});
    r.send(body, "application/json", 200, {{"ETag", tag}});
  });
  routes.get("/meters", http::Access::reader, [](http::Request& r) {
    if (!http::_reader_ok(r)) return r.status(403);
    r.send(*meters_text());
  });
}

}  // namespace tess::status
