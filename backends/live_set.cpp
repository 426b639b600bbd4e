/*
 * Chooses between the demo backend and one shared live set, which current_client() builds on first
 * use and keeps. The build turns families into clients, wraps them in a MultiClient and starts
 * polling. CLIENT_LOCK guards the set and its replacement builder, while the mode switches are
 * atomics read without it. Gear backends have to be enabled before the first build, since an
 * existing set is not rebuilt.
 */
#include "backends/live_set.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/fake_client.h"
#include "backends/sennheiser_3k/em3k_client.h"
#include "backends/sennheiser_g3/g3_cal.h"
#include "backends/sennheiser_g3/g3_client.h"
#include "backends/sennheiser_ssc/senn_settings.h"
#include "backends/sennheiser_ssc/sennheiser_client.h"
#include "backends/shure/shure_client.h"
#include "backends/text_util.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/thread_annotations.h"

namespace tess::backends {
namespace {

std::atomic<bool> DEMO{false};
std::atomic<int> LIVE_BUILDS{0};
std::atomic<bool> GEAR_BACKENDS{false};
std::shared_ptr<FakeClient> DEMO_BACKEND = std::make_shared<FakeClient>();

Mutex CLIENT_LOCK;
std::shared_ptr<MultiClient> LIVE GUARDED_BY(CLIENT_LOCK);
std::function<std::shared_ptr<MultiClient>()> BUILDER GUARDED_BY(CLIENT_LOCK);

}  // namespace

// Returns a shared copy, so the caller can use the set after the lock is released and even after
// reset_for_tests() drops it.
std::shared_ptr<MultiClient> live_set_if_built() {
  MutexLock hold(CLIENT_LOCK);
  return LIVE;
}

void set_demo(bool on) {
  DEMO = on;
}

void enable_gear_backends() {
  GEAR_BACKENDS = true;
}
bool gear_backends_enabled() {
  return GEAR_BACKENDS;
}
bool demo() {
  return DEMO;
}

void start_demo_backend() {
  DEMO_BACKEND->start_polling();
}

// The last matching line wins, even an empty one. Only the first '=' splits, so later ones stay in
// the value.
std::string env_file_shure_ips(const std::string& text) {
  std::istringstream in(text);
  std::string line, value;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.rfind("SHURE_IPS=", 0) == 0) value = line.substr(line.find('=') + 1);
  }
  return value;
}

// A non-empty environment variable wins. Otherwise the directories are tried in order and the
// first .env with a value ends the search. Empty items are dropped: "a,,b" gives two addresses.
std::vector<std::string> shure_addresses() {
  std::string value;
  if (const char* e = std::getenv("SHURE_IPS")) value = e;
  if (value.empty()) {
    std::vector<std::filesystem::path> dirs{core::program_dir()};
    if (const char* board = std::getenv("PALISADE_BOARD_DIR"); board && *board) dirs.emplace_back(board);
    for (const auto& dir : dirs) {
      std::ifstream in(dir / ".env");
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      value = env_file_shure_ips(text.str());
      if (!value.empty()) break;
    }
  }
  std::vector<std::string> out;
  std::istringstream items(value);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

const std::vector<Family>& families() {
  // No Shure addresses means discovery. The SSC settings are a plain read: STORE_LOCK is not
  // taken under the client lock (a status build holds it while it asks for the live set).
  static const std::vector<Family> list = {
      {"Shure", [] { return std::make_shared<shure::ShureClient>(shure_addresses()); }},
      {"Sennheiser SSC", [] { return sennheiser_ssc::_new_senn_backend(sennheiser_ssc::load_senn_cfg()); }},
      {"Sennheiser G3",
       [] {
         auto g3 = std::make_shared<sennheiser_g3::SennheiserG3Client>();
         // If this throws, make_live_client() reports the family as unavailable and the client
         // just made is dropped.
         sennheiser_g3::apply_g3_cal();
         return g3;
       }},
      {"Sennheiser 3000", [] { return std::make_shared<sennheiser_3k::Sennheiser3kClient>(); }},
  };
  return list;
}

std::shared_ptr<MultiClient> make_live_client(const std::vector<Family>& from) {
  MultiClient::List clients;
  for (const Family& f : from) {
    // A family that cannot run here leaves the others running.
    try {
      clients.push_back(f.make());
    } catch (const std::exception& e) {
      std::cout << "[live] " << f.name << " backend unavailable (" << log_safe(e.what()) << ")" << std::endl;
    }
  }
  auto live = std::make_shared<MultiClient>(std::move(clients));
  live->start_polling();
  return live;
}

std::shared_ptr<MultiClient> make_live_client() {
  static const std::vector<Family> none;
  return make_live_client(GEAR_BACKENDS ? families() : none);
}

Backend& current_client() {
  if (DEMO) return *DEMO_BACKEND;
  MutexLock hold(CLIENT_LOCK);
  // The lock is held through the whole build, so simultaneous first callers wait and share one
  // set. Locks taken by the family makers are therefore taken under CLIENT_LOCK. The returned
  // reference does not keep the set alive.
  if (!LIVE) {
    LIVE = BUILDER ? BUILDER() : make_live_client();
    ++LIVE_BUILDS;
  }
  return *LIVE;
}

// Asks only for a set that already exists, so a health query does not trigger a build. The client
// lock is released before the backends are called.
std::vector<Json> backends_status() {
  try {
    if (DEMO) return {};
    auto live = live_set_if_built();
    return live ? live->backend_status() : std::vector<Json>{};
  } catch (...) {
    dbg("backends_status");
    return {};
  }
}

int live_builds() {
  return LIVE_BUILDS;
}

// An empty builder brings back the normal build. The gear switch is left as it was.
void reset_for_tests(std::function<std::shared_ptr<MultiClient>()> builder) {
  MutexLock hold(CLIENT_LOCK);
  LIVE.reset();
  BUILDER = std::move(builder);
  LIVE_BUILDS = 0;
  DEMO = false;
}

}  // namespace tess::backends
