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
};

std::atomic<int> CACHE_MS{100};
Mutex CACHE_MUTEX;
CachedReply CACHE[2][2] GUARDED_BY(CACHE_MUTEX);  // [loopback][static_same]

std::shared_ptr<const std::string> status_text(bool loopback, const std::string& rev) {
  const long long static_rev = show::STATIC_REV.load();
  const bool same = rev == std::to_string(static_rev);
  const long long gen = http::post_generation();
  const bool demo = backends::demo();
  const auto now = std::chrono::steady_clock::now();
  const auto life = std::chrono::milliseconds(CACHE_MS.load());
  {
    MutexLock hold(CACHE_MUTEX);
    const CachedReply& c = CACHE[loopback][same];
    if (c.text && life.count() > 0 && c.static_rev == static_rev && c.post_gen == gen && c.demo == demo &&
        now - c.at < life)
      return c.text;  // the bytes are shared, not copied under the mutex
  }
  auto text = std::make_shared<const std::string>(to_json_text(status_reply(build_status(loopback), loopback, rev)));
  // A change that landed during the build leaves the entry stale-marked, so it is not kept.
  if (show::STATIC_REV.load() == static_rev) {
    MutexLock hold(CACHE_MUTEX);
    CACHE[loopback][same] = CachedReply{text, static_rev, gen, demo, now};
  }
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
};
std::atomic<int> METERS_MS{50};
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
    if (METERS.text && life.count() > 0 && METERS.post_gen == gen && METERS.demo == demo && now - METERS.at < life)
      return METERS.text;
  }
  // Built outside the mutex: pollers that miss together may build twice, never wait.
  auto text = std::make_shared<const std::string>(to_json_text(meters()));
  ++METER_BUILDS;
  MutexLock hold(METERS_MUTEX);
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
