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

std::string env_file_shure_ips(const std::string& text) {
  std::istringstream in(text);
  std::string line, value;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.rfind("SHURE_IPS=", 0) == 0) value = line.substr(line.find('=') + 1);
  }
  return value;
}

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

std::shared_ptr<MultiClient> make_live_client() {
  // The receiver families join this list in the order Shure, SSC, G3, EM 3732-II as their
  // clients land. No Shure addresses means discovery.
  MultiClient::List clients;
  if (GEAR_BACKENDS) {
    clients.push_back(std::make_shared<shure::ShureClient>(shure_addresses()));
    // A plain read: STORE_LOCK is not taken under the client lock (a status build holds it
    // while it asks for the live set).
    clients.push_back(sennheiser_ssc::_new_senn_backend(sennheiser_ssc::load_senn_cfg()));
    try {
      clients.push_back(std::make_shared<sennheiser_g3::SennheiserG3Client>());
      sennheiser_g3::apply_g3_cal();
    } catch (const std::exception& e) {
      std::cout << "[live] Sennheiser G3 backend unavailable (" << e.what() << ")" << std::endl;
    }
    try {
      clients.push_back(std::make_shared<sennheiser_3k::Sennheiser3kClient>());
    } catch (const std::exception& e) {
      std::cout << "[live] Sennheiser 3000 backend unavailable (" << e.what() << ")" << std::endl;
    }
  }
  auto live = std::make_shared<MultiClient>(std::move(clients));
  live->start_polling();
  return live;
}

Backend& current_client() {
  if (DEMO) return *DEMO_BACKEND;
  MutexLock hold(CLIENT_LOCK);
  if (!LIVE) {
    LIVE = BUILDER ? BUILDER() : make_live_client();
    ++LIVE_BUILDS;
  }
  return *LIVE;
}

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

void reset_for_tests(std::function<std::shared_ptr<MultiClient>()> builder) {
  MutexLock hold(CLIENT_LOCK);
  LIVE.reset();
  BUILDER = std::move(builder);
  LIVE_BUILDS = 0;
  DEMO = false;
}

}  // namespace tess::backends
