/*
 * Posts to the device routes through a fake request and checks both the JSON replies and the
 * shared backend and show state. That state outlives a single test, so the fixture resets it.
 */
#include "status/device_routes.h"

#include <gtest/gtest.h>

#include "backends/live_set.h"
#include "http/fake_request.h"
#include "show/current_file.h"

namespace tess::status {
namespace {

class DeviceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    backends::reset_for_tests();
    show::reset_change_state_for_tests();
    register_device_routes(routes);
  }
  void TearDown() override { backends::reset_for_tests(); }
  // The route is looked up without its query string, while the request gets the full target so the
  // handler can read its parameters.
  Json post(const std::string& target) {
    http::FakeRequest r("POST", target);
    (*routes.find_post(target.substr(0, target.find('?'))))(r);
    EXPECT_EQ(r.code, 200) << target;
    return r.json();
  }
  http::RouteTable routes;
};

TEST_F(DeviceRoutes, ToggleRaisesTheStaticRevisionWithoutMarkingTheShow) {
  struct Case {
    const char* target;
    bool demo;
  } cases[] = {{"/toggle?demo=1", true},
               {"/toggle?demo=0", false},
               {"/toggle?demo=yes", false},
               {"/toggle?demo=1", true},
               {"/toggle", false}};
  for (const auto& c : cases) {
    // Read afresh for each case because the revision carries over. It must rise even when demo
    // mode stays as it was, as in the third case.
    const long long before = show::STATIC_REV.load();
    EXPECT_EQ(post(c.target), (Json{{"demo", c.demo}})) << c.target;
    EXPECT_EQ(backends::demo(), c.demo) << c.target;
    EXPECT_GT(show::STATIC_REV.load(), before);
    EXPECT_FALSE(show::DIRTY.load());
  }
}

TEST_F(DeviceRoutes, IdentifyAndPurge) {
  backends::set_demo(true);
  EXPECT_EQ(post("/identify?key=10.10.19.78:2"), (Json{{"ok", 1}}));
  EXPECT_EQ(post("/identify?key=10.10.19.78"), (Json{{"ok", 1}}));
  // An empty key is refused in the handler before any client is asked, so it fails even in demo
  // mode.
  EXPECT_EQ(post("/identify?key="), (Json{{"ok", 0}}));
  EXPECT_EQ(post("/devices/purge"), (Json{{"ok", 1}, {"removed", 0}}));
  // Live with no receivers: nobody owns the address.
  backends::set_demo(false);
  EXPECT_EQ(post("/identify?key=10.10.19.78:2"), (Json{{"ok", 0}}));
  EXPECT_EQ(post("/devices/purge"), (Json{{"ok", 1}, {"removed", 0}}));
}

}  // namespace
}  // namespace tess::status
