// The show-network tests move the whole test process into a network namespace of its own
// before anything else runs, so tessarine, its sweeps and its multicast probes only ever
// see the bridge and units the tests build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/exit_now.h"
#include "tests/net/show_net.h"

namespace tess::testing::net {
std::string SKIP_REASON;
}

int main(int argc, char** argv) {
  tess::testing::net::SKIP_REASON = tess::testing::net::enter_private_network();
  // Only the test's own settings reach tessarine.
  for (const char* v : {"SHURE_IPS", "LAKE_IP", "HOST_IP", "TESSARINE_DATA_DIR", "PALISADE_PORT", "SENNHEISER_G3_IPS",
                        "SENN_G3_PORT", "SENN_G3_PUSH", "SENN_G3_RF_MAX", "SENN_G3_AF_MAX", "SENNHEISER_IPS",
                        "SENN_SSCV2_USER", "SENN_SSCV2_PASS", "SENN_SSC_TCP", "SENN_SSC_PORT", "SENN_SSCV2_PORT"})
    ::unsetenv(v);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  tess::core::exit_now(code);
}
