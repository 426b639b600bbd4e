// The modules of the program, composed from one ordered list, and what boot asks of them.
#pragma once

#include <string>
#include <vector>

#include "http/module.h"

namespace tess::app {

// Every module's entry, lowest folder first, with its routes registered into routes.
std::vector<http::Module> compose(http::RouteTable& routes);
// Every route of the program, registered from the module that owns it.
void register_all_routes(http::RouteTable& routes);
// Runs every module's hook setters, installs the added status keys and the show-file parts.
void connect(const std::vector<http::Module>& modules);
// Only the show-file parts (tests and tools that save and open shows).
void install_show_parts(const std::vector<http::Module>& modules);
// The names of the offered hooks that no module sets, or that are still empty once connect
// ran; empty when the wiring is whole.
std::vector<std::string> unset_hooks(const std::vector<http::Module>& modules);
// The settings loaders in boot order: those BOOT_LOADERS names first, in its order, then any
// other in module order. Throws std::logic_error for a listed name no module registers.
std::vector<http::Module::Named> boot_loaders(const std::vector<http::Module>& modules);
// "METHOD path class module" per route (tessarine --routes; committed as docs/routes.txt).
std::string route_listing();

// The entry of app/ itself: wiring between folders of one floor, which may not include
// each other.
void add_module(http::Module& m);

}  // namespace tess::app
