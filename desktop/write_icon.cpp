// Build step: writes the program's own icon as the file the desktop entry names.
#include <fstream>
#include <iostream>

#include "http/static_routes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tess_write_icon <file.svg>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << tess::http::FAVICON_SVG;
  return out.good() ? 0 : 1;
}
