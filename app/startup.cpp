#include "app/startup.h"

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "app/host_wiring.h"
#include "app/modules.h"
#include "audio/audio_hub.h"
#include "backends/device_identity.h"
#include "backends/live_set.h"
#include "console/follower.h"
#include "console/remote.h"
#include "console/strip_feedback.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/resources.h"
#include "core/show_change.h"
#include "host/file_dialog.h"
#include "host/network_addresses.h"
#include "http/access_control.h"
#include "http/http_server.h"
#include "http/pairing.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_logger.h"
#include "monitor/history_rekey.h"
#include "monitor/history_store.h"
#include "monitor/line_check.h"
#include "monitor/thresholds.h"
#include "platform/thread_name.h"
#include "rf/backups.h"
#include "rf/freq_plan.h"
#include "rf/location.h"
#include "rf/plan_store.h"
#include "rf/rf_routes.h"
#include "rf/tv_lookup.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/key_moves.h"
#include "show/monitor_lock.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/show_undo.h"
#include "site/module.h"
#include "spectrum/rf_monitor.h"
#include "spectrum/spectrum_routes.h"

#if defined(_WIN32)
#include "http/png.h"
#include "platform/os_notify.h"
#endif

extern char** environ;

namespace tess::app {
namespace {

http::RouteTable ROUTES;
std::unique_ptr<http::HttpServer> SERVER;

// The module entries, composed once with their routes in ROUTES.
const std::vector<http::Module>& modules() {
  static const std::vector<http::Module> all = [] {
    auto m = compose(ROUTES);
    // Before any worker starts: the autosave writes every module's member.
    install_show_parts(m);
    return m;
  }();
  return all;
}
std::atomic<bool> WORKERS_STARTED{false};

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
    platform::name_thread("signals");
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
  // std::regex compilers read the locale's narrow table, which fills itself lazily; filled
  // here, before any thread, two threads building a regex at start-up do not race on it.
  {
    const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) (void)ct.narrow(static_cast<char>(c), '\0');
  }
  // One glibc arena per connection thread keeps each thread's freed replies resident, but two
  // made a hundred connection threads queue for malloc from 256 channels up (five times the
  // CPU). Sixteen keep the heap near the two-arena size. An explicit MALLOC_ARENA_MAX wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 16);
  // Every connection is a descriptor: take all the system allows, so a flood meets the
  // connection caps long before the history database or the gear run out of descriptors.
  http::raise_open_file_limit();
  // 1. Data folder and debug log.
  core::set_data_dir(core::choose_data_dir());
  core::tighten_data_dir(core::data_dir(), core::SECRET_FILES);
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
  modules();
  auto srv = std::make_unique<http::HttpServer>(
      ROUTES, [](http::Request& r) { return http::request_gate(ROUTES, r); }, http::known_caller);
  srv->bind_and_listen(PORT);
  http::store_new_remote_token();
  SERVER = std::move(srv);
  if (!WORKERS_STARTED.exchange(true)) {
    show::start_autosave_thread();
    std::thread([] {
      platform::name_thread("warm-start");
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

// The hooks by which modules that must not depend on each other still meet, set once.
void connect_modules() {
  static std::once_flag once;
  std::call_once(once, [] { connect(modules()); });
}

void boot(bool demo) {
  connect_modules();
  // 1. Settings loaders, in the order of app/modules.cpp. 2. The console follower plugs in here.
  for (const auto& loader : boot_loaders(modules())) step(loader.name.c_str(), loader.fn);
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
  // A site view alone has no gear of its own.
  if (!site::view_only()) backends::enable_gear_backends();
  backends::start_demo_backend();
  step("boot current_client", [] { backends::current_client(); });
  // 6. Analyser address and spectrum monitor.
  step("boot load_rf_net", [] { spectrum::load_rf_net(); });
  step("boot current_rf", [] { spectrum::current_rf(); });
  // 7. History database check (a damaged file is moved aside), then 8. the logger, both on
  //    the "history" thread.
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
  // A site view alone has no gear of its own.
  if (!site::view_only()) backends::enable_gear_backends();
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
            << "  Phones/iPads:     " << host::host_url() << "   (scan the QR on the page \u2014 works on any phone)\n"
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
