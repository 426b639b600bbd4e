/*
 * Tests the chat store directly and through its routes, against a temporary data folder and a
 * clock moved by hand. The store lives in globals, so the fixture resets them around each test.
 * The cases cover the rate limit, sender names, trimming to the newest messages, clearing,
 * normalising, broken files and concurrent senders.
 */
#include "show/chat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/data_folder.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "show/chat_routes.h"
#include "show/current_file.h"
#include "show/host_prefs.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

// Stands still until a test moves it, so sends in a loop all fall at the same instant.
double FAKE_NOW = 1000.0;
double fake_now() {
  return FAKE_NOW;
}

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tess_chat_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_change_state_for_tests();
    reset_host_prefs_for_tests();
    reset_chat_for_tests();
    FAKE_NOW = 1000.0;
    set_chat_clock_for_tests(fake_now);
    register_chat_routes(routes_);
  }
  void TearDown() override {
    // Gives the real clock back, since the pointer is global and would outlast this test.
    set_chat_clock_for_tests(nullptr);
    reset_chat_for_tests();
    fs::remove_all(dir_);
  }
  // Looks up the handler by the path without its query, but hands the full target to the request.
  // The path must be registered, as the lookup result is dereferenced unchecked.
  Json call(const std::string& method, const std::string& target, const std::string& ip = "127.0.0.1") {
    http::FakeRequest r(method, target, ip);
    const std::string path = target.substr(0, target.find('?'));
    (*(method == "GET" ? routes_.find_get(path) : routes_.find_post(path)))(r);
    return r.json();
  }
  fs::path dir_;
  http::RouteTable routes_;
};

TEST_F(Chat, RateLimitPerAddress) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(chat_add("a", "m" + std::to_string(i), false, "10.0.0.2")) << i;
  EXPECT_FALSE(chat_add("a", "eleventh", false, "10.0.0.2"));
  EXPECT_TRUE(chat_add("b", "another phone", false, "10.0.0.3"));
  // Moves past the 10 second window, so the ten earlier times are pruned and the address may send
  // again.
  FAKE_NOW += 10.5;
  EXPECT_TRUE(chat_add("a", "later", false, "10.0.0.2"));
  // Ten, one from the other address and one later make 12; the refused message took no id.
  EXPECT_EQ(chat_last(), 12);
  // An empty text is refused and not stored.
  EXPECT_FALSE(chat_add("a", "   ", false, "10.0.0.4"));
  EXPECT_EQ(chat_last(), 12);
}

TEST_F(Chat, SendRouteCleansAndNames) {
  save_host_label(std::string("FOH desk"), std::nullopt);
  struct Case {
    std::string query, ip;
    Json from;
    bool host;
  };
  // %3C and %3E are the angle brackets. A name made of those alone is not empty at the route but
  // is empty after cleaning, so the loopback case gets "Host" and not the saved label "FOH desk".
  const Case cases[] = {
      {"from=%3Cb%3ETech%3C%2Fb%3E&text=hi", "10.0.0.2", "bTechb", false},
      {"text=hi", "10.0.0.2", "Phone", false},
      {"text=hi", "127.0.0.1", "FOH desk", true},
      {"from=%3C%3E&text=hi", "127.0.0.1", "Host", true},
      {"from=%3C%3E&text=hi", "10.0.0.2", "Phone", false},
      {"from=" + std::string(30, 'x') + "&text=hi", "10.0.0.5", std::string(24, 'x'), false},
  };
  for (const Case& c : cases) {
    Json r = call("POST", "/chat/send?" + c.query, c.ip);
    ASSERT_EQ(r["ok"], 1) << c.query;
    EXPECT_EQ(r["message"]["from"], c.from) << c.query;
    EXPECT_EQ(r["message"]["host"], c.host) << c.query;
    EXPECT_EQ(r["last"], r["message"]["id"]);
  }
  // The spaces are trimmed before the cut, so 500 letters remain and no space takes up room.
  Json long_text = call("POST", "/chat/send?text=%20" + std::string(600, 'y') + "%20", "10.0.0.6");
  EXPECT_EQ(long_text["message"]["text"], std::string(500, 'y'));
  Json empty = call("POST", "/chat/send?text=%20%20", "10.0.0.6");
  // Six cases and the long text make 7 messages. The refusal still reports that id, and the next
  // message gets 8.
  EXPECT_EQ(empty, (Json{{"ok", 0}, {"message", nullptr}, {"last", 7}}));
  EXPECT_EQ(Json(call("POST", "/chat/send?text=x", "10.0.0.6")["message"]).value("id", 0), 8);
}

TEST_F(Chat, KeepsTheNewest500AndReadsSince) {
  for (int i = 1; i <= 501; ++i) {
    FAKE_NOW += 2;  // stays under the rate limit
    ASSERT_TRUE(chat_add("p", "n" + std::to_string(i), false, "10.0.0.2"));
  }
  Json all = call("GET", "/chat");
  ASSERT_EQ(all["messages"].size(), 500u);
  // The 501st message pushed out "n1", while the ids went on counting to 501.
  EXPECT_EQ(all["messages"][0]["text"], "n2");
  EXPECT_EQ(all["last"], 501);
  EXPECT_EQ(call("GET", "/chat?since=501")["messages"].size(), 0u);
  EXPECT_EQ(call("GET", "/chat?since=499")["messages"].size(), 2u);
  // "x" is not a number and reads as 0, which lies below all ids.
  EXPECT_EQ(call("GET", "/chat?since=x")["messages"].size(), 500u);
  // What was saved is what a restart reads back, renumbered from 1.
  reset_chat_for_tests();
  load_chat();
  EXPECT_EQ(chat_last(), 500);
  EXPECT_EQ(chat_messages()[0]["text"], "n2");
}

TEST_F(Chat, ClearRestartsIdsAndMarksUnsaved) {
  ASSERT_TRUE(chat_add("p", "one", false, "10.0.0.2"));
  ASSERT_TRUE(chat_add("p", "two", false, "10.0.0.2"));
  // The sends above have set the flag, so it is lowered to show that clearing raises it by itself.
  DIRTY.store(false);
  const long long rev = CHAT_REV.load(), static_rev = STATIC_REV.load();
  EXPECT_EQ(call("POST", "/chat/clear"), (Json{{"ok", 1}, {"last", 0}}));
  EXPECT_EQ(CHAT_REV.load(), rev + 1);
  EXPECT_TRUE(DIRTY.load());
  EXPECT_EQ(STATIC_REV.load(), static_rev);
  EXPECT_EQ(Json::parse(std::ifstream(dir_ / "chat.json")), Json::array());
  // The list is empty after clearing, so numbering starts again at 1.
  EXPECT_EQ(chat_add("p", "again", false, "10.0.0.2")->at("id"), 1);
}

TEST_F(Chat, NormaliseTable) {
  FAKE_NOW = 5000;
  // The entry without text, the bare string and the empty text are dropped, leaving three with ids
  // 1 to 3. The times "x" and 0 fall back to the clock's 5000, host 1 reads as true and host "" as
  // false.
  const Json items = Json::parse(R"([
    {"from": "a", "ts": 12},
    {"from": "Stage <L>", "ts": "x", "host": 1, "text": "hello"},
    "text",
    {"text": ""},
    {"text": 42, "ts": 0, "from": ""},
    {"text": "t", "ts": "77.5", "host": "", "from": 5}
  ])");
  const Json want = Json::parse(R"([
    {"id": 1, "ts": 5000.0, "from": "Stage L", "host": true, "text": "hello"},
    {"id": 2, "ts": 5000.0, "from": "?", "host": false, "text": "42"},
    {"id": 3, "ts": 77.5, "from": "5", "host": false, "text": "t"}
  ])");
  EXPECT_EQ(_chat_norm(items), want);
  EXPECT_EQ(_chat_norm(Json::object()), Json::array());
  // A show file with 100,000 messages keeps the newest 500.
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back(Json{{"text", "m" + std::to_string(i)}});
  chat_replace(many);
  EXPECT_EQ(chat_messages().size(), 500u);
  // 100,000 less 500 is 99,500, and the texts count from 0 while ids count from 1, so "m99500" has
  // id 99,501.
  EXPECT_EQ(chat_messages()[0]["text"], "m99500");
  EXPECT_EQ(chat_last(), 100000);
  EXPECT_FALSE(DIRTY.load());
}

TEST_F(Chat, BadFilesReadAsEmpty) {
  // Nothing at all, an object, an array cut short, unclosed nesting and half a literal.
  for (const char* bytes : {"", "{\"a\": 1}", "[{\"text\": \"ok\"}", "[[[[[[[[", "nul"}) {
    std::ofstream(dir_ / "chat.json") << bytes;
    // Puts a message in memory, so a load that left the chat alone would show up as id 1. This
    // also overwrites the file, which is why the bytes are written again.
    chat_replace(Json::array({Json{{"text", "before"}}}));
    std::ofstream(dir_ / "chat.json") << bytes;
    load_chat();
    EXPECT_EQ(chat_last(), 0) << bytes;
  }
}

TEST_F(Chat, ConcurrentSendersGetDistinctIds) {
  std::vector<std::thread> senders;
  // One address per thread, so ten sends each stay within the limit.
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([t] {
      for (int i = 0; i < 10; ++i) chat_add("p", "x", false, "10.0.1." + std::to_string(t));
    });
  for (auto& s : senders) s.join();
  std::set<long long> ids;
  for (const Json& m : chat_messages()) ids.insert(m["id"].get<long long>());
  EXPECT_EQ(ids.size(), 80u);
  // 80 distinct ids with 80 as the largest leave no gap from 1.
  EXPECT_EQ(*ids.rbegin(), 80);
}

}  // namespace
}  // namespace tess::show
