#include <cstring>

#include "app/startup.h"

int main(int argc, char** argv) {
  bool demo = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;
  return tess::app::console_main(demo);
}
