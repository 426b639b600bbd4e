// The real server with a synthetic rig behind current_client() instead of receivers, for
// load tests of the full /status. Live mode with only the rig: it opens no receiver traffic.
// Usage: TESS_RIG=64x4 PALISADE_PORT=... TESSARINE_DATA_DIR=... tessarine_rig
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/startup.h"
#include "tools/bench/synthetic_rig.h"

int main() {
  int devices = 64, channels = 4;
  if (const char* size = std::getenv("TESS_RIG")) std::sscanf(size, "%dx%d", &devices, &channels);
  tess::bench::install_rig(devices, channels);
  const int code = tess::app::console_main(false);
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
