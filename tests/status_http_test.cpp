// Status, annotations and photos through real HTTP against the real binary in demo mode.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "show/test_jpeg.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A real JPEG (one of the shipped faces) with a frame comment spliced in after its own
// comment (the later one wins), right before the first quantisation table.
std::string framed_jpeg(const std::string& box) {
  std::string face = read_all(fs::path(TESS_SOURCE_DIR) / "demo_faces" / "10_10_19_78_2.jpg");
  std::string payload = "tsq-frame:" + box;
  const size_t n = payload.size() + 2;
  std::string seg = {'\xFF', '\xFE', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  const size_t at = face.find("\xFF\xDB");
  return face.substr(0, at) + seg + payload + face.substr(at);
}

Json json_of(const Response& r) {
  return Json::parse(r.body);
}

TEST(StatusHttp, PhotoUploadFrameReadBackAndRefusals) {
  ServerProcess srv;
  const std::string jpeg = framed_jpeg("0.25,0.1,0.5,0.5");
  Connection c(srv.port());
  // Photos go to cards of the show: these are named first.
  for (const char* key : {"10.0.0.77:1", "../../x", "..%2F"})
    ASSERT_EQ(fetch(srv.port(), "POST", std::string("/label?key=") + key + "&name=Vox").status, 200) << key;
  auto up = c.request("POST", "/photo?key=10.0.0.77:1", jpeg, {{"Content-Type", "image/jpeg"}});
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{\"ok\":1}");
  EXPECT_EQ(read_all(srv.data_dir() / "photos" / "10_0_0_77_1.jpg"), jpeg);

  Json st = json_of(c.request("GET", "/status"));
  EXPECT_EQ(st["frames"]["10_0_0_77_1"], Json::parse("[512, 512, 0.25, 0.1, 0.5, 0.5]"));
  EXPECT_TRUE(st["photos"]["10_0_0_77_1"].is_number_integer());
  EXPECT_EQ(st["dirty"], true);
  auto back = c.request("GET", "/photo?key=10.0.0.77:1");
  EXPECT_EQ(back.header("content-type"), "image/jpeg");
  EXPECT_EQ(back.body, jpeg);

  auto png = c.request("POST", "/photo?key=10.0.0.77:1", std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.status, 400);
  EXPECT_EQ(json_of(png), Json::parse(R"({"ok": 0, "error": "not a JPEG"})"));
  EXPECT_EQ(c.request("POST", "/photo?key=10.0.0.77:1", "").status, 413);
  EXPECT_TRUE(c.closed_by_peer());

  // A length over the limit is refused before any byte is read.
  Connection big(srv.port());
  big.send_raw("POST /photo?key=a:1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40000001\r\n\r\n\xFF\xD8\xFF");
  auto refused = big.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // A sender that promises more than it sends leaves no photo behind.
  Connection shortc(srv.port());
  shortc.send_raw("POST /photo?key=b:1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n\xFF\xD8\xFF\xE0");
  ::shutdown(shortc.fd(), SHUT_WR);
  auto cut = shortc.read_response();
  if (cut) {
    EXPECT_EQ(cut->status, 400);
  }
  EXPECT_FALSE(fs::exists(srv.data_dir() / "photos" / "b_1.jpg"));

  // Path characters cannot leave the photo folder.
  EXPECT_EQ(fetch(srv.port(), "POST", "/photo?key=../../x", jpeg).status, 200);
  EXPECT_TRUE(fs::exists(srv.data_dir() / "photos" / "______x.jpg"));
  EXPECT_EQ(fetch(srv.port(), "POST", "/photo?key=..%2F", jpeg).status, 200);
  EXPECT_EQ(fetch(srv.port(), "POST", "/photo?key=", jpeg).status, 400);
  EXPECT_EQ(fetch(srv.port(), "GET", "/photo?key=nobody:1").status, 404);
}

// A paired phone's uploads: a photo whose header claims more than 4096 px a side, more than
// 3 MB, a made-up card or a key no file name can hold are refused, and nothing is stored.
TEST(StatusHttp, PhotoBombsMadeUpCardsAndLongKeysAreRefused) {
  ServerProcess srv;
  const std::string token = Json::parse(std::ifstream(srv.data_dir() / "remote_token.json"))["token"];
  const std::string card = "10.10.21.10:1";  // a demo card
  auto up = [&](const std::string& key, const std::string& bytes) {
    return fetch(srv.port(), "POST", "/photo?key=" + key + "&k=" + token, bytes, {}, "127.0.0.2");
  };
  // A comment pads each photo past the size a header alone would have.
  auto jpeg = [](unsigned w, unsigned h) { return show::testing::jpeg(w, h, {std::string(6800, 'x')}); };

  struct Case {
    std::string key, bytes;
    int status;
    std::string error;
  } cases[] = {
      {card, jpeg(20000, 20000), 413, "photo too large: at most 4096 pixels a side"},
      {card, jpeg(4097, 100), 413, "photo too large: at most 4096 pixels a side"},
      {card, jpeg(100, 4097), 413, "photo too large: at most 4096 pixels a side"},
      {card, jpeg(100, 100) + std::string(3000000, 'p'), 413, "photo too large: at most 3 MB"},
      {"10.99.99.99:7", jpeg(100, 100), 404, "no such card in this show"},
      {std::string(5000, 'k'), jpeg(100, 100), 400, ""},
  };
  for (const auto& c : cases) {
    auto r = up(c.key, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.key.substr(0, 20) << " " << c.bytes.size();
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.key.substr(0, 20);
    }
  }
  EXPECT_FALSE(fs::exists(srv.data_dir() / "photos") && !fs::is_empty(srv.data_dir() / "photos"));
  EXPECT_EQ(fetch(srv.port(), "GET", "/photo?key=" + std::string(5000, 'k')).status, 400);
  // The limits leave room for a real phone picture.
  EXPECT_EQ(up(card, jpeg(4096, 3072)).status, 200);
  EXPECT_EQ(up(card, jpeg(4096, 3072) + std::string(2900000, 'p')).status, 200);
}

TEST(StatusHttp, DemoStatusForHostAndLanAndAnnotationsSurviveARestart) {
  const fs::path data = fs::temp_directory_path() / ("tess_status_http_" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  ServerProcess::Options opts;
  opts.data_dir = data;
  {
    ServerProcess srv(opts);
    Json host = json_of(fetch(srv.port(), "GET", "/status"));
    EXPECT_EQ(host["demo"], true);
    EXPECT_EQ(host["devices"].size(), 4u);
    EXPECT_TRUE(host.contains("pair_pending"));
    EXPECT_EQ(host["frames"]["10_10_21_10_1"].size(), 6u);  // demo face with its frame
    // A phone reads with the pairing token; without it the status is refused.
    EXPECT_EQ(fetch(srv.port(), "GET", "/status", "", {}, "127.0.0.2").status, 403);
    const std::string token = Json::parse(std::ifstream(data / "remote_token.json"))["token"];
    Json lan = json_of(fetch(srv.port(), "GET", "/status?k=" + token, "", {}, "127.0.0.2"));
    EXPECT_FALSE(lan.contains("pair_pending"));
    EXPECT_EQ(lan["host"], false);

    const long long rev = host["static_rev"];
    EXPECT_EQ(fetch(srv.port(), "POST", "/label?key=10.10.21.10:1&name=Anna").body, R"({"ok": 1, "sent": false})");
    EXPECT_EQ(fetch(srv.port(), "POST", "/color?key=10.10.21.10:1&c=red").status, 200);
    EXPECT_EQ(fetch(srv.port(), "POST", "/iemlink?iem=10.10.20.40:1&mic=10.10.21.10:1").status, 200);
    Json after = json_of(fetch(srv.port(), "GET", "/status?rev=" + std::to_string(rev)));
    EXPECT_GT(after["static_rev"].get<long long>(), rev);
    EXPECT_EQ(after["labels"]["10.10.20.40:1"], "Anna");
    EXPECT_EQ(after["photos"]["10_10_20_40_1"], after["photos"]["10_10_21_10_1"]);
    EXPECT_EQ(fetch(srv.port(), "GET", "/photo?key=10.10.20.40:1").body,
              read_all(fs::path(TESS_SOURCE_DIR) / "demo_faces" / "10_10_21_10_1.jpg"));
  }
  {
    ServerProcess again(opts);
    Json st = json_of(fetch(again.port(), "GET", "/status"));
    EXPECT_EQ(st["labels"]["10.10.21.10:1"], "Anna");
    EXPECT_EQ(st["colors"]["10.10.21.10:1"], "red");
    EXPECT_EQ(st["dirty"], true);
  }  // the server is gone before its folder is: it writes history while it runs
  fs::remove_all(data);
}

}  // namespace
}  // namespace tess::testing
