#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/modules.h"
#include "app/startup.h"
#include "core/exit_now.h"
#include "site/module.h"

int main(int argc, char** argv) {
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;
    if (std::strcmp(argv[i], "--site-view") == 0) tess::site::set_view_only(true);
    // The route listing for access review (docs/routes.txt), without starting anything.
    if (std::strcmp(argv[i], "--routes") == 0) {
      std::cout << tess::app::route_listing();
      std::cout.flush();
      tess::core::exit_now(0);
    }
  }
  const int code = tess::app::console_main(demo);
  // Workers are daemons: end now rather than run static destructors under their feet.
  std::cout.flush();
  std::fflush(nullptr);
  tess::core::exit_now(code);
}
