// The single start-up path shared by the console build and the desktop window.
#pragma once

namespace tess::http {
class HttpServer;
}

namespace tess::app {

// Process start, before any server: data folder, debug log, port, restored state, pages.
// Throws when the port setting is bad or a dashboard page is missing.
void init();
// Binds the port, then starts the "autosave" and "warm-start" threads once per process.
// Throws std::system_error with the OS error when the port cannot be bound.
http::HttpServer& build_server();
// Restores every setting and starts the workers; only after build_server succeeded.
void boot(bool demo);
// Does the slow first-call work off the request path.
void _warm_start();
// Console build: returns the process exit code.
int console_main(bool demo);

}  // namespace tess::app
