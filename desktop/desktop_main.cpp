// tessarine-desktop: the service and its dashboard in one native window.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/startup.h"
#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/exit_now.h"
#include "desktop/gtk_shell.h"
#include "desktop/shell_core.h"
#include "host/firewall.h"
#include "http/http_server.h"
#include "platform/thread_name.h"

namespace {

using namespace tess;
using namespace tess::desktop;

// A windowed start has no terminal: what would be printed goes nowhere rather than failing.
void quiet_missing_streams() {
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  // Workers are daemons: end now rather than run static destructors under their feet.
  tess::core::exit_now(code);
}

void stop_service(http::HttpServer* server) {
  if (!server) return;
  server->shutdown();
  server->close_socket();
}

}  // namespace

int main(int argc, char** argv) {
  bool demo = false, allow_firewall = false, self_test = false, menu_test = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0)
      demo = true;
    else if (std::strcmp(argv[i], "--allow-firewall") == 0)
      allow_firewall = true;
    else if (std::strcmp(argv[i], "--test") == 0)
      self_test = true;
    else if (std::strcmp(argv[i], "--menu-test") == 0)
      menu_test = true;
  }
  quiet_missing_streams();
  install_thread_failure_handler();
  // A closed pipe to a page or a helper must not end the window.
  signal(SIGPIPE, SIG_IGN);
  if (allow_firewall) finish(host::firewall_allow_now());

  trace("process start");
  const bool have_display = self_test ? false : gtk_start(&argc, &argv);
  if (!self_test && !have_display) {
    std::cerr << "Tessarine: no display to open a window on (run tessarine for the console program)" << std::endl;
    finish(1);
  }
  try {
    app::init();
  } catch (const std::exception& e) {
    const std::string text = std::string("Tessarine cannot start: ") + e.what();
    std::cerr << text << std::endl;
    if (have_display) show_error_dialog(text);
    finish(1);
  }
  // Settled before the server's warm-start thread may build the live set.
  backends::set_demo(demo);
  backends::enable_gear_backends();

  http::HttpServer* server = nullptr;
  bool attached = false;
  try {
    server = &app::build_server();
  } catch (const std::system_error& e) {
    attached = true;  // another copy, or another program, holds the port
  }
  if (server) {
    // The port is bound: the page's first requests wait in its backlog while the settings
    // are restored here and the window and its page process start on the main thread.
    std::thread([server, demo] {
      platform::name_thread("http-serve");
      try {
        app::boot(demo);
        trace("service up");
        server->serve_forever();
      } catch (...) {
        crash("serve_forever", current_failure());
      }
    }).detach();
  }

  if (!wait_for_port(PORT, 8.0)) {
    std::cout << "server did not come up" << std::endl;
    finish(1);
  }
  if (attached && !is_tessarine(PORT)) {
    const std::string text = "Tessarine cannot start: port " + std::to_string(PORT) +
                             " is in use by another program.\n\nClose that program, or set PALISADE_PORT to "
                             "another port, then start Tessarine again.";
    std::cerr << text << std::endl;
    if (have_display) show_error_dialog(text);
    finish(1);
  }

  if (self_test) {
    auto r = local_get(PORT, "/status", 3.0);
    const bool status200 = r && r->first == 200;
    stop_service(server);
    bool freed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!(freed = !port_accepts(PORT, 0.3)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool ok = status200 && freed && !attached;
    std::cout << test_line(status200, freed && !attached) << std::endl;
    finish(ok ? 0 : 1);
  }

  ShellOptions opts;
  opts.attached = attached;
  opts.menu_test = menu_test;
  run_window(opts);
  stop_service(server);
  finish(0);
}
