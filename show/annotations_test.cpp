/*
 * Checks the annotation rules directly and then through the HTTP routes, with fake requests and
 * real files. The fixture gives each test its own data folder, resets backends and change state,
 * and registers the routes; post() then runs a handler in place. Tests read the JSON files back
 * instead of trusting the reply alone. The last test covers how the open show's path and dirty
 * flag are restored from disk.
 */
#include "show/annotations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "backends/multi_client.h"
#include "core/data_folder.h"
#include "core/settings_file.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "show/annotation_routes.h"
#include "show/current_file.h"
#include "show/photos.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

TEST(SafeKey, Cases) {
  // The six characters of "../../" become six underscores. The explicit length 5 keeps the NUL
  // inside the text, which would otherwise end it after "a". FF and FE are each bad on their own,
  // so with the colon they give three.
  const std::pair<std::string, std::string> cases[] = {
      {"10.10.21.10:1", "10_10_21_10_1"},
      {"../../etc/passwd", "______etc_passwd"},
      {std::string("a\0b/c", 5), "a_b_c"},
      {"Bühne:2", "Bühne_2"},
      {"\xFF\xFE:1", "___1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(safe_key(in), want) << in;
    // A key that is already safe must pass through unchanged, so applying the rule twice does no
    // harm.
    EXPECT_EQ(safe_key(safe_key(in)), safe_key(in));
  }
}

TEST(StoreRules, ConsoleChannelsAndInEarLinks) {
  // The text "12" is taken as a number. 0 and 1000 lie just outside the range 1 to 999, and a JSON
  // true isn't a number.
  EXPECT_EQ(clean_consolech(Json{{"a", "12"}, {"b", 0}, {"c", "x"}, {"d", 1000}, {"e", 999}, {"f", true}}),
            (Json{{"a", 12}, {"e", 999}}));
  // iem2 loses because iem1 already holds mic1. The others are dropped for linking to themselves,
  // for an empty mic and for a value that isn't text.
  EXPECT_EQ(clean_iemlinks(Json{{"iem1", "mic1"}, {"iem2", "mic1"}, {"iem3", "iem3"}, {"iem4", ""}, {"iem5", 7}}),
            (Json{{"iem1", "mic1"}}));
  EXPECT_EQ(clean_groups(Json{{"a", ""}, {"b", std::string(30, 'g')}}), (Json{{"b", std::string(24, 'g')}}));
}

// A backend that accepts every name, to see when the label route writes to the gear.
class NamingBackend : public backends::Backend {
 public:
  // Reports one device without channels; its address is the one used in the label keys below.
  backends::StatusMap get_status() override { return Json{{"10.0.0.5", {{"channels", Json::object()}}}}; }
  bool identify(const std::string&, std::optional<int>) override { return true; }
  bool offers_name_writing() const override { return true; }
  bool set_channel_name(const std::string& ip, int ch, const std::string& name) override {
    last = ip + "|" + std::to_string(ch) + "|" + name;
    return true;
  }
  // The latest name written, as "ip|channel|name". Empty means set_channel_name was never called.
  std::string last;
};

class AnnotationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs that go on at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tess_ann_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same id may have left files, and the tests expect to start with empty
    // stores.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
    backends::reset_for_tests();
    reset_change_state_for_tests();
    register_annotation_routes(routes_);
  }
  void TearDown() override {
    backends::reset_for_tests();
    fs::remove_all(dir_);
  }
  // The default address is the local machine, which the label route treats as the host; pass
  // another to act as a remote client. The path must be a registered POST route, because the
  // lookup result is dereferenced unchecked.
  http::FakeRequest post(const std::string& target, const std::string& ip = "127.0.0.1") {
    http::FakeRequest r("POST", target, ip);
    const std::string path = target.substr(0, target.find('?'));
    (*routes_.find_post(path))(r);
    return r;
  }
  http::RouteTable routes_;
  fs::path dir_;
};

TEST_F(AnnotationRoutes, LimitsTable) {
  const std::string k65(65, 'k');
  const std::string k64(64, 'k');
  struct Case {
    std::string target;
    int code;
    std::string file;  // store checked afterwards
    Json want;         // its content; null: not checked
  };
  // The rows run in order on the same files, so each starts from what the one before left. That is
  // how the refused "#12" shows that "red" stays, and how linking X to M shows that Y loses it. In
  // the last row both names cut to the same 64 characters, which makes a self-link.
  const Case cases[] = {
      {"/label?key=&name=x", 400, "labels.json", Json::object()},
      {"/label?key=" + k65 + "&name=%20%20Lead%20Vox%20", 200, "labels.json", Json{{k64, "Lead Vox"}}},
      {"/label?key=" + k64 + "&name=" + std::string(70, 'n'), 200, "labels.json", Json{{k64, std::string(60, 'n')}}},
      {"/label?key=" + k64 + "&name=", 200, "labels.json", Json::object()},
      {"/color?key=a:1&c=%23ff8800", 200, "colors.json", Json{{"a:1", "#ff8800"}}},
      {"/color?key=a:1&c=red", 200, "colors.json", Json{{"a:1", "red"}}},
      {"/color?key=a:1&c=%2312", 400, "colors.json", Json{{"a:1", "red"}}},
      {"/color?key=a:1&c=rgb(1,2,3)", 400, "colors.json", Json{{"a:1", "red"}}},
      {"/color?key=a:1&c=NONE", 200, "colors.json", Json::object()},
      {"/color?key=&c=red", 400, "colors.json", Json::object()},
      {"/group?key=a:1&g=Band%20%3CA%3E!", 200, "groups.json", Json{{"a:1", "Band A"}}},
      {"/group?key=a:1&g=" + std::string(30, 'g'), 200, "groups.json", Json{{"a:1", std::string(24, 'g')}}},
      {"/group?key=a:1&g=%3C%3E", 200, "groups.json", Json::object()},
      {"/consolech?key=a:1&n=%2012%20", 200, "consolech.json", Json{{"a:1", 12}}},
      {"/consolech?key=a:1&n=1000", 200, "consolech.json", Json::object()},
      {"/consolech?key=a:2&n=0", 200, "consolech.json", Json::object()},
      {"/consolech?key=a:2&n=12x", 200, "consolech.json", Json::object()},
      {"/iemlink?iem=Y&mic=M", 200, "iemlinks.json", Json{{"Y", "M"}}},
      {"/iemlink?iem=X&mic=M", 200, "iemlinks.json", Json{{"X", "M"}}},
      {"/iemlink?iem=X&mic=X", 200, "iemlinks.json", Json::object()},
      {"/iemlink?iem=" + k65 + "&mic=" + k65 + "m", 200, "iemlinks.json", Json::object()},
  };
  for (const Case& c : cases) {
    auto r = post(c.target);
    EXPECT_EQ(r.code, c.code) << c.target;
    // A refused request must have an empty body as well as the code.
    if (c.code == 400) {
      EXPECT_EQ(r.out, "") << c.target;
    }
    // A store that was never written has no file and counts as empty.
    auto stored = settings::load(c.file).value_or(Json::object());
    EXPECT_EQ(stored, c.want) << c.target;
  }
  // Route replies carry the saved maps.
  EXPECT_EQ(post("/consolech?key=b:1&n=7").json()["consolech"], (Json{{"b:1", 7}}));
  // Compared as raw text, so the reply must hold this one member and nothing else.
  EXPECT_EQ(post("/color?key=b:1&c=blue").out, "{\"ok\":1}");
}

TEST_F(AnnotationRoutes, EverySaveIsAShowChange) {
  // Only the difference is checked, so the counter's starting value doesn't matter.
  const long long before = STATIC_REV.load();
  post("/label?key=a:1&name=x");
  post("/group?key=a:1&g=x");
  // One step for each of the two saves.
  EXPECT_EQ(STATIC_REV.load(), before + 2);
  EXPECT_TRUE(DIRTY.load());
  // The dirty flag also reaches the disk. The path is null because no show file was opened in this
  // test.
  EXPECT_EQ(settings::load("current_file.json").value(), (Json{{"path", nullptr}, {"dirty", true}}));
}

TEST_F(AnnotationRoutes, LabelGoesToTheGearOnlyWhenAllowed) {
  // The test shares ownership with the client, so it can read gear->last after the requests.
  auto gear = std::make_shared<NamingBackend>();
  backends::reset_for_tests(
      [gear] { return std::make_shared<backends::MultiClient>(backends::MultiClient::List{gear}); });
  EXPECT_EQ(post("/label?key=10.0.0.5:2&name=Lead").json()["sent"], false);  // write_names off
  EXPECT_EQ(post("/gear/writenames?on=1").json(), (Json{{"ok", 1}, {"write_names", true}}));
  EXPECT_EQ(settings::load("remote.json").value()["write_names"], true);
  EXPECT_EQ(post("/label?key=10.0.0.5:2&name=Lead", "192.168.1.20").json()["sent"], false);  // not the host
  EXPECT_EQ(post("/label?key=10.0.0.5:2&name=").json()["sent"], false);                      // removal
  // None of the three requests above reached the backend: writing was off, the sender was remote,
  // or the name was empty.
  EXPECT_EQ(gear->last, "");
  // With writing on, a local sender and a name, the key is split at the colon into address and
  // channel 2.
  EXPECT_EQ(post("/label?key=10.0.0.5:2&name=Lead").json()["sent"], true);
  EXPECT_EQ(gear->last, "10.0.0.5|2|Lead");
  // The demo backend writes no names.
  backends::set_demo(true);
  EXPECT_EQ(post("/label?key=10.10.21.10:1&name=Lead").json()["sent"], false);
}

}  // namespace
}  // namespace tess::show

namespace tess::show {
namespace {

TEST_F(AnnotationRoutes, RecallRestoresTheOpenShowRecord) {
  const fs::path file = dir_ / "Gala.tsq";
  // The file has to exist, as recall keeps a path only while its file is there. The temporary
  // stream closes it at the end of this statement.
  std::ofstream(file) << "{}";
  struct Case {
    Json record;
    std::optional<std::string> path;
    bool dirty;
  };
  // The third record names a missing file: the path is dropped, but the dirty flag survives, so
  // unsaved changes stay marked.
  const Case cases[] = {
      {Json{{"path", file.string()}, {"dirty", true}}, file.string(), true},
      {Json{{"path", file.string()}, {"dirty", false}}, file.string(), false},
      {Json{{"path", (dir_ / "gone.tsq").string()}, {"dirty", true}}, std::nullopt, true},
      {Json{{"path", nullptr}, {"dirty", false}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left in memory, so the values checked below come from the
    // record on disk.
    reset_change_state_for_tests();
    settings::save("current_file.json", c.record);
    _recall_file();
    EXPECT_EQ(current_file(), c.path) << c.record.dump();
    EXPECT_EQ(DIRTY.load(), c.dirty) << c.record.dump();
  }
}

}  // namespace
}  // namespace tess::show
