/*
 * Checks the access rules against tables of headers and addresses, and the pairing token against
 * real files. The table tests call the rules directly or through a FakeRequest and need no set-up.
 * The TokenTest cases share process-wide state, namely the data folder, the debug log and the
 * pairing data, which the fixture points at a temporary folder and resets around each test. In
 * them load_remote_token makes or reads the token, and store_new_remote_token then writes a new
 * one to disk.
 */
#include "http/access_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "http/fake_request.h"
#include "http/pairing.h"

namespace tess::http {
namespace {

namespace fs = std::filesystem;

// The refused rows sit close to accepted ones: "127.0.0.1.nip.io" only begins like an address,
// "1.2.3.4.5" has one number too many, and "mac.local.evil.com" has .local in the middle instead
// of at the end.
TEST(HostRule, Table) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:1176", true},
      {"10.0.0.5", true},
      {"localhost:1176", true},
      {"[::1]:1176", true},
      {"[::1]", true},
      {"Mac.local:1176", true},
      {"", true},
      {"  ", true},
      {"stage-pc", true},
      {"[fe80::1]:80", true},
      {"192.168.1.20:1176", true},
      {"example.com", false},
      {"example.com:1176", false},
      {"EVIL.Example.COM", false},
      {"127.0.0.1.nip.io:1176", false},
      {"1.2.3.4.5", false},
      {"mac.local.evil.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_host_ok(c.host), c.ok) << "Host: " << c.host;
}

TEST(OriginRule, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:1176", true},
      {"null", "127.0.0.1:1176", true},
      {"file://", "127.0.0.1:1176", true},
      {"FILE://", "127.0.0.1:1176", true},
      {"http://localhost:1176", "127.0.0.1:1176", true},
      {"http://192.168.1.20:1176", "127.0.0.1:1176", true},
      {"http://10.1.2.3", "127.0.0.1:1176", true},
      {"http://172.31.0.1", "127.0.0.1:1176", true},
      {"http://169.254.3.4:1176", "127.0.0.1:1176", true},
      {"http://[::1]:1176", "127.0.0.1:1176", true},
      {"http://[fd00::5]", "127.0.0.1:1176", true},
      {"http://[fe80::1]", "127.0.0.1:1176", true},
      {"http://[::ffff:192.168.0.9]", "127.0.0.1:1176", true},
      {"http://Mac.local:1176", "mac.local:1176", true},
      {"http://stage-pc:1176", "stage-pc:1176", true},
      {"file://evil.example.com", "127.0.0.1:1176", false},
      {"http://8.8.8.8:1176", "127.0.0.1:1176", false},
      {"http://172.32.0.1", "127.0.0.1:1176", false},
      {"http://[2606:4700::1111]", "127.0.0.1:1176", false},
      {"http://[::ffff:8.8.8.8]", "127.0.0.1:1176", false},
      {"http://other.local:1176", "mac.local:1176", false},
      {"https://evil.example.com", "127.0.0.1:1176", false},
      {"http://localhost.evil.example.com", "127.0.0.1:1176", false},
      {"localhost:1176", "127.0.0.1:1176", false},
      {"http://", "127.0.0.1:1176", false},
      {"http://stage-pc:1176", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_origin_ok(c.origin, c.host), c.ok) << "Origin: " << c.origin;
}

// This is narrower than _origin_ok, which lets "null" through: a true result here opens the reader
// routes to a caller on loopback.
TEST(OriginRule, LocalPageOrigins) {
  EXPECT_FALSE(_local_page_origin("null"));  // any page's sandboxed frame
  EXPECT_TRUE(_local_page_origin("file://"));
  EXPECT_TRUE(_local_page_origin("File:///plugin/index.html"));
  EXPECT_FALSE(_local_page_origin(""));
  EXPECT_FALSE(_local_page_origin("file://host"));
  EXPECT_FALSE(_local_page_origin("http://localhost:1176"));
}

// Who is the host: the request comes from loopback, its Host names this host (loopback, or
// the address the connection came in on), and its Origin, if any, is that very origin with
// the port served. The connection arrives on 127.0.0.1:1176 unless a case says otherwise.
TEST(Trust, Table) {
  using enum Trust;
  // local_ip comes last and has a default, so only rows for a connection that arrived on another
  // address need to name it.
  struct Case {
    const char* from;
    const char* host;  // nullptr: no Host header
    const char* origin;
    Trust is;
    const char* local_ip = "127.0.0.1";
  } cases[] = {
      {"127.0.0.1", nullptr, "", host},
      {"127.0.0.1", "localhost", "", host},
      {"127.0.0.1", "127.0.0.1:1176", "", host},
      {"127.0.0.1", "127.0.0.1:1176", "http://127.0.0.1:1176", host},
      {"127.0.0.1", "LocalHost:1176", "http://localhost:1176", host},
      {"127.0.0.1", "[::1]:1176", "http://[::1]:1176", host},
      {"127.0.0.1", "192.168.1.5:1176", "http://192.168.1.5:1176", host, "192.168.1.5"},
      {"::1", "localhost:1176", "http://localhost:1176", host},
      {"127.0.0.1", "127.0.0.1:1176", "null", lan},
      {"127.0.0.1", "127.0.0.1:1176", "file://", local_page},
      {"127.0.0.1", nullptr, "file:///plugin/index.html", local_page},
      {"127.0.0.2", "127.0.0.1:1176", "", lan},
      {"127.0.0.2", "127.0.0.1:1176", "null", lan},
      {"192.168.1.20", "192.168.1.5:1176", "http://192.168.1.5:1176", lan, "192.168.1.5"},
      {"127.0.0.1", "127.0.0.1:1176", "http://192.168.1.20:8080", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://169.254.169.254", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://[fe80::1]", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://100.64.0.1", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://localhost:1176", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://127.0.0.1:8080", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://127.0.0.1", lan},
      {"127.0.0.1", "127.0.0.1", "http://127.0.0.1", lan},
      {"127.0.0.1", "127.0.0.1:1176", "https://127.0.0.1:1176", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://127.0.0.1:1176/", lan},
      {"127.0.0.1", "127.0.0.1:1176", "http://127.0.0.1:01176x", lan},
      {"127.0.0.1", "127.0.0.1:1177", "http://127.0.0.1:1177", lan},
      {"127.0.0.1", nullptr, "http://127.0.0.1:1176", lan},
      {"127.0.0.1", "evil.local:1176", "http://evil.local:1176", lan},
      {"127.0.0.1", "evil.local:1176", "", lan},
      {"127.0.0.1", "stage-pc:1176", "", lan},
      {"127.0.0.1", "192.168.1.6:1176", "http://192.168.1.6:1176", lan, "192.168.1.5"},
  };
  for (const auto& c : cases) {
    FakeRequest r("GET", "/status", c.from);
    // The served port is fixed at 1176. That is why the row with 1177 in both Host and Origin is
    // lan, although the two headers agree with each other.
    r.with_local(c.local_ip, 1176);
    if (c.host) r.with_header("Host", c.host);
    // An empty origin in the table means that no Origin header is sent.
    if (*c.origin) r.with_header("Origin", c.origin);
    EXPECT_EQ(trust_of(r), c.is) << c.from << " Host " << (c.host ? c.host : "-") << " Origin " << c.origin;
    // The bare host is the Trust enumerator, visible through using enum, and not the row's Host
    // field.
    EXPECT_EQ(_host(r), c.is == host) << c.from << " " << c.origin;
  }
}

TEST(LocalAddress, Ranges) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.5.6.7", true},   {"10.255.0.1", true},   {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.15.0.1", false}, {"192.168.44.1", true}, {"169.254.9.9", true}, {"100.64.1.1", true},
      {"192.0.0.9", false},  {"192.0.0.8", true},    {"8.8.8.8", false},    {"1.1.1.1", false},
      {"::1", true},         {"fc00::1", true},      {"fdff::1", true},     {"fe80::abcd", true},
      {"febf::1", true},     {"fec0::1", false},     {"2001:db8::1", true}, {"2001:4860::8888", false},
      {"2001:1::1", false},  {"2001:2::1", true},    {"not-an-ip", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(c.ip), c.local) << c.ip;
}

// Gives each test an empty data folder of its own and no token in memory.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("tess_token_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
    debug_log::start(dir_);
    // The token lives in memory across tests of one process, so it is dropped here, before the
    // test loads its own.
    reset_pairing_for_tests();
  }
  // The log is reset before the folder that holds it is removed.
  void TearDown() override {
    reset_pairing_for_tests();
    debug_log::reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(TokenTest, MadeOnceAndKeptAcrossRestarts) {
  load_remote_token();
  std::string first = remote_token();
  // An ASSERT, since the comparisons below mean nothing without a full token.
  ASSERT_EQ(first.size(), 24u);
  EXPECT_FALSE(fs::exists(dir_ / "remote_token.json"));  // not before the port is bound
  store_new_remote_token();
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Stands in for a restart: memory is emptied while the file stays, so an equal token can only
  // have come from the file.
  reset_pairing_for_tests();
  load_remote_token();
  EXPECT_EQ(remote_token(), first);
  auto file = settings::load("remote_token.json");
  // Must stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["token"], first);
}

TEST_F(TokenTest, ShortStoredTokenIsReplaced) {
  // The stored value has 15 characters, all of them allowed in a token, so its length is what gets
  // it replaced by one of 24.
  settings::save("remote_token.json", Json{{"token", "fifteen-chars-x"}});
  load_remote_token();
  store_new_remote_token();
  EXPECT_EQ(remote_token().size(), 24u);
  EXPECT_EQ((*settings::load("remote_token.json"))["token"], remote_token());
}

TEST_F(TokenTest, FailedStoreIsLoggedWithoutTheToken) {
  // A folder in the file's place makes the write fail even for root, which permission bits would
  // not do.
  fs::create_directories(dir_ / "remote_token.json");  // a folder where the file should go
  load_remote_token();
  store_new_remote_token();
  ASSERT_EQ(remote_token().size(), 24u);
  // The token stays usable in memory although it could not be written.
  EXPECT_TRUE(_token_ok(remote_token()));
  std::ifstream in(dir_ / "debug.log");
  std::stringstream log;
  log << in.rdbuf();
  // The log has to name the failure, while the next check makes sure that the token itself is not
  // in it.
  EXPECT_NE(log.str().find("pairing token store"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find(remote_token()), std::string::npos);
}

TEST_F(TokenTest, TokenCheckTakesAnyInput) {
  EXPECT_FALSE(_token_ok("anything"));  // before a token exists
  load_remote_token();
  const std::string t = remote_token();
  EXPECT_TRUE(_token_ok(t));
  // Picks a letter that differs from the first one whatever that is, so the length stays right and
  // one character is wrong.
  const std::string first_changed = std::string(1, t[0] == 'x' ? 'y' : 'x') + t.substr(1);
  // Covers an empty key, one character too few and too many, raw bytes, a very long key, and half
  // the token padded with NULs to 24. The explicit length 3 is needed because the string begins
  // with a NUL.
  for (std::string k : {std::string(), t.substr(0, 23), t + "x", first_changed, std::string("\0\xff\xfe", 3),
                        std::string(100000, 'a'), std::string(t.data(), 12) + std::string(12, '\0')})
    EXPECT_FALSE(_token_ok(k)) << k.size();
}

// The token and the paired apps' hashes are readable by the owner only, in a data folder
// that only the owner may enter.
TEST_F(TokenTest, SecretsAreOwnerOnly) {
  // Under this mask files and folders made with default modes come out as 0644 and 0755, so the
  // strict modes below must be set by the code under test.
  const mode_t old_mask = ::umask(022);
  // Removes the folder that SetUp made, so that storing the token has to create it with its own
  // mode.
  fs::remove_all(dir_);
  load_remote_token();
  store_new_remote_token();
  // Masks off the file type bits. A missing file gives 0, which fails the comparisons below.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "remote_token.json"), 0600u);
  // The file starts out as 0644, so the test shows that saving a paired app also tightens a file
  // that is already there. The temporary stream closes at the end of this statement, before the
  // chmod.
  std::ofstream(dir_ / "apps.json") << "{}";
  ::chmod((dir_ / "apps.json").c_str(), 0644);
  auto [code, body] = pair_request("127.0.0.2", "Deck", "1234", std::string(16, 'n'), "identify");
  // Stops here on a refusal, since the id in body is needed to approve the request.
  ASSERT_EQ(code, 200) << body;
  ASSERT_TRUE(pair_decide(body["id"].get<std::string>(), true));
  EXPECT_EQ(paired_apps().size(), 1u);
  EXPECT_EQ(mode(dir_ / "apps.json"), 0600u);
  ::umask(old_mask);
}

TEST(Scopes, CleanedInTableOrder) {
  // The result follows a fixed order and not the input's, case is ignored, and both the unknown
  // name and the empty piece after the last comma are dropped.
  EXPECT_EQ(_scopes("labels, IDENTIFY,bogus,"), Json::array({"identify", "labels"}));
  EXPECT_EQ(_scopes(""), Json::array());
  // Blanks around a name are trimmed and a repeated name is kept once.
  EXPECT_EQ(_scopes(" linecheck ,labels,linecheck"), Json::array({"linecheck", "labels"}));
}

}  // namespace
}  // namespace tess::http
