#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/resources.h"
#include "core/show_change.h"
#include "audio/audio_hub.h"
#include "backends/device_identity.h"
#include "backends/live_set.h"
#include "host/file_dialog.h"
#include "host/network_addresses.h"
#include "monitor/history_logger.h"
#include "monitor/history_rekey.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_store.h"
#include "monitor/line_check.h"
#include "monitor/thresholds.h"
#include "console/follower.h"
#include "console/remote.h"
#include "console/strip_feedback.h"
#include "rf/backups.h"
#include "rf/plan_store.h"
#include "rf/location.h"
#include "rf/rf_routes.h"
#include "rf/freq_plan.h"
#include "rf/tv_lookup.h"
#include "http/access_control.h"
#include "http/http_server.h"
#include "http/pairing.h"
#include "app/route_index.h"
#include "app/host_wiring.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/key_moves.h"
#include "show/host_prefs.h"
#include "show/monitor_lock.h"
#include "show/show_file.h"
#include "show/show_undo.h"
#include "show/scenes.h"
#include "spectrum/rf_monitor.h"
#include "spectrum/spectrum_routes.h"

#if defined(_WIN32)
#include "platform/os_notify.h"
#include "http/png.h"
#endif

extern char** environ;

namespace tess::app {
namespace {

http::RouteTable ROUTES;
std::unique_ptr<http::HttpServer> SERVER;
std::atomic<bool> WORKERS_STARTED{false};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Runs fn in its own failure guard: a failure is logged and start-up goes on.
template <class F>
void step(const char* what, F&& fn) {
  try {
    fn();
  } catch (...) {
    dbg(what);
  }
}

void open_browser_later() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string url = "http://localhost:" + std::to_string(PORT) + "/";
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
      waitpid(pid, nullptr, 0);
  }).detach();
}

// Signals are taken on a thread of their own with sigwait; the stop request runs on yet
// another thread because it waits for the serving loop.
void start_signal_thread(const sigset_t& set) {
  std::thread([set] {
    name_thread("signals");
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::cout << "\n  Stopping Tessarine..." << std::endl;
      std::thread([] {
        if (SERVER) SERVER->shutdown();
      }).detach();
    }
  }).detach();
}

}  // namespace

void init() {
  // Every connection is a descriptor: take all the system allows, so a flood meets the
  // connection caps long before the history database or the gear run out of descriptors.
  http::raise_open_file_limit();
  // 1. Data folder and debug log.
  core::set_data_dir(core::choose_data_dir());
  debug_log::start(core::data_dir());
  // 2. Port (the store lock exists from program start).
  core::init_port();
  // 3. TV data folder of the data folder.
  rf::set_override_dir(core::data_dir());
  // 4. Line-check state: a check that was running resumes.
  monitor::load_linecheck();
  // 5. Pairing token (a new one is written by build_server once the port is bound).
  http::load_remote_token();
  // 6. Open show file and unsaved flag, after an open or new show cut short by a killed
  //    process has been put back.
  show::recover_show_change();
  show::_recall_file();
  // 7. The dashboard pages, read once.
  core::set_resource_dir(core::resource_dir());
  core::load_pages();
}

http::HttpServer& build_server() {
  if (ROUTES.find_get("/") == nullptr) app::register_all_routes(ROUTES);
  auto srv = std::make_unique<http::HttpServer>(ROUTES, http::request_gate);
  srv->bind_and_listen(PORT);
  http::store_new_remote_token();
  SERVER = std::move(srv);
  if (!WORKERS_STARTED.exchange(true)) {
    show::start_autosave_thread();
    std::thread([] {
      name_thread("warm-start");
      _warm_start();
    }).detach();
  }
  return *SERVER;
}

void _warm_start() {
  step("warm lan_ips", [] { host::lan_ips(); });
  // Loads the capture library, so the first solo or status does not wait for it.
  step("warm audio", [] { audio::_audio_available(); });
  step("warm current_rf", [] {
    spectrum::load_rf_net();
    spectrum::current_rf();
  });
  step("warm status", [] { backends::current_client().get_status(); });
}

// The hooks by which modules that must not depend on each other still meet.
void connect_modules() {
  // A unit that changed address takes its show data along (the identity pass in backends/).
  static std::once_flag movers_once;
  std::call_once(movers_once, [] {
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& m) { show::move_annotation_keys(m); });
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& m) { show::move_scene_keys(m); });
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& m) { monitor::move_history_keys(m); },
                                      false);
  });
  backends::identity::set_host_addresses_source([] { return host::lan_ips(); });
  connect_host();
  monitor::set_label_source([](const std::string& key) {
    const Json labels = show::load_labels();
    auto it = labels.find(key);
    return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
  });
  set_show_change_hook([] { show::_changed(); });
  show::set_show_summary([] { return show::show_summary(); });
  // A show that was opened or started anew wrote "dante.json" itself.
  show::set_patches_reload_hook([] {
    if (audio::_audio_available())
      if (audio::AudioHub* hub = audio::audio_hub()) hub->_load();
  });
  show::set_scene_owner_source([] { return show::SceneOwner{console::scene_owner(), console::remote_allow()}; });
  rf::set_scan_provider([]() -> rf::ScanFn {
    auto m = spectrum::current_rf();
    if (!m || !m->present()) return nullptr;
    return [](rf::Hz hz) { return spectrum::rf_level_at(static_cast<double>(hz)); };
  });
  spectrum::set_scan_context([] {
    Json tv = Json::array();
    for (int ch : rf::occupied_tv_channels()) {
      const rf::Range edges = rf::uhf_channel_edges_hz(ch);
      tv.push_back(Json{{"ch", ch}, {"lo", edges.lo}, {"hi", edges.hi}});
    }
    const bool located = rf::location_lat().has_value() || !rf::location_zip().empty();
    return Json{{"tv", std::move(tv)}, {"tv_available", rf::available()}, {"location_set", located}};
  });
}

void boot(bool demo) {
  connect_modules();
  // 1. Settings loaders, in this order: thresholds, host label, phone net, location, update
  //    pref, backups, chat, view, remote, current scene (the missing ones join with their
  //    modules). 2. The console follower plugs in here.
  step("load_thresholds", [] { monitor::load_thresholds(); });
  step("boot load_host_label", [] {
    show::load_host_label();
    http::set_host_label_source([] { return show::host_label(); });
  });
  step("boot load_phone_net", [] { host::load_phone_net(); });
  step("load_location", [] { rf::load_location(); });
  step("boot load_update_pref", [] { show::load_update_pref(); });
  step("load_backups", [] { rf::load_backups(); });
  step("load_plan", [] { rf::load_plan(); });
  step("boot load_chat", [] { show::load_chat(); });
  step("boot load_view", [] { show::load_view(); });
  step("boot load_monitor_lock", [] { show::load_monitor_lock(); });
  step("boot load_remote", [] { console::load_remote(); });
  step("boot load_current_scene", [] { show::load_current_scene(); });
  // 2. The console follower, once the active scene is known.
  step("boot console follower", [] { console::start_console_osc(); });
  step("boot console strips", [] { console::start_strip_feedback(); });
  // 3. Start-up prompt. 4. The toast icon, a file because Windows shows toast images from disk.
  step("boot startup prompt", [] { show::prepare_startup_prompt(); });
#if defined(_WIN32)
  step("boot toast icon", [] { platform::install_toast_icon(http::app_icon_png(), core::data_dir()); });
#endif
  // 5. Demo flag, demo backend, and the live set in live mode.
  backends::set_demo(demo);
  backends::enable_gear_backends();
  backends::start_demo_backend();
  step("boot current_client", [] { backends::current_client(); });
  // 6. Analyser address and spectrum monitor.
  step("boot load_rf_net", [] { spectrum::load_rf_net(); });
  step("boot current_rf", [] { spectrum::current_rf(); });
  // 7. History database check (a damaged file is moved aside), then 8. the logger.
  host::set_current_show_source([] { return show::current_file(); });
  step("history quick_check", [] { monitor::history_startup_check(); });
  step("history logger", [] { monitor::start_history_logger(); });
}

int console_main(bool demo) {
  // Signals are blocked before any thread starts so only the signal thread receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    init();
  } catch (const std::exception& e) {
    std::cerr << "\n  Can't start Tessarine: " << e.what() << "\n" << std::endl;
    return 1;
  }
  // The warm-start thread of build_server may build the live set before boot runs, so the
  // mode is settled first: a demo never builds Shure discovery, a live run always does.
  backends::set_demo(demo);
  backends::enable_gear_backends();
  try {
    build_server();
  } catch (const std::system_error& e) {
    std::cout << "\n  Can't start on port " << PORT << ": " << e.code().message() << "\n"
              << "  Another copy of Tessarine is probably already running.\n"
              << "  Close its window (or quit it), then launch this again.\n"
              << "  (A stray copy also holds the tinySA/RF analyzer, so close it first.)\n"
              << std::endl;
    return 0;
  }
  boot(demo);
  std::cout << "\n  Tessarine v" << VERSION << " is running - " << (demo ? "DEMO (fake mics)" : "LIVE gear")
            << ". Toggle with the Demo tickbox.\n"
            << "  On this machine:  http://localhost:" << PORT << "\n"
            << "  Phones/iPads:     " << host::host_url()
            << "   (scan the QR on the page \u2014 works on any phone)\n"
            << "\n  >> To STOP it: close this window, or press Control-C. <<\n"
            << std::endl;
  try {
    start_signal_thread(set);
  } catch (...) {
    dbg("signal handlers");
  }
  if (core::is_packaged()) open_browser_later();
  SERVER->serve_forever();
  // Strips coloured for an alarm go back to their own colour before the program ends.
  console::stop_strip_feedback();
  SERVER->close_socket();
  std::cout << "  Stopped. You can close this window." << std::endl;
  return 0;
}

}  // namespace tess::app
