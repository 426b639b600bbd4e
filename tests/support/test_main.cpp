// The test programs end the way the product does: worker threads are daemons, so the
// process leaves with _Exit instead of running static destructors under their feet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/exit_now.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  tess::core::exit_now(code);
}
