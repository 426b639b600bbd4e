// Demo or live: the one active backend every consumer asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/multi_client.h"

namespace tess::backends {

void set_demo(bool on);
bool demo();

// The live set talks to real gear (discovery, sweeps) only once the program's start-up has
// said so; a test program that switches to live mode gets an empty live set instead.
void enable_gear_backends();
bool gear_backends_enabled();

// Creates the demo backend (once per process) and starts it.
void start_demo_backend();
// The demo backend in demo mode, else the live set, built on first use.
Backend& current_client();
// One receiver family: its name in the log, and how its client is made (throws when the
// family cannot run here).
struct Family {
  const char* name;
  std::function<std::shared_ptr<Backend>()> make;
};
// The receiver families in live-set order.
const std::vector<Family>& families();
// Builds and starts the live MultiClient of these families, or of every family once gear
// backends are enabled (none before).
std::shared_ptr<MultiClient> make_live_client(const std::vector<Family>& from);
std::shared_ptr<MultiClient> make_live_client();
// The live set when it has been built; null before (and in a demo-only run).
std::shared_ptr<MultiClient> live_set_if_built();
// The live set's health entries in live mode once it exists; else an empty list.
std::vector<Json> backends_status();

// Shure addresses from SHURE_IPS, else from the .env files (program dir, PALISADE_BOARD_DIR).
std::vector<std::string> shure_addresses();
// SHURE_IPS from the text of one .env file; empty when it names none.
std::string env_file_shure_ips(const std::string& text);

// Test seams: how many times the live set was built, and a replacement for the builder.
int live_builds();
void reset_for_tests(std::function<std::shared_ptr<MultiClient>()> builder = nullptr);

}  // namespace tess::backends
