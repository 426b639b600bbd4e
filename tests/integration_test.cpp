// The real binary on a free port with a temporary data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

// Starts the real server binary for each test and judges it from outside: by HTTP status and body,
// console output, files in its data folder and exit code. ServerProcess runs the program and
// Connection or fetch sends the requests; MissingPagesFailStartUp forks and executes a copied
// binary itself. Tests that expect start-up to fail turn off wait_ready and read the exit code
// before the output. Replies are compared as exact text, so a change of JSON spacing or key order
// fails here too.
TEST(Binary, ServesThePagesAndStaticContent) {
  ServerProcess srv;
  struct Case {
    const char* target;
    int status;
    const char* ctype;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/?shell=1&k=abc", 200, "text/html; charset=utf-8"},
      {"/scenes", 200, "text/html; charset=utf-8"},
      {"/favicon.svg", 200, "image/svg+xml"},
      {"/icon.png", 200, "image/png"},
      {"/manifest.webmanifest", 200, "application/manifest+json"},
      {"/doc?name=guide", 200, "text/plain; charset=utf-8"},
      {"/doc?name=privacy", 200, "text/plain; charset=utf-8"},
      {"/doc?name=eula", 200, "text/plain; charset=utf-8"},
      {"/doc?name=../CMakeCache.txt", 404, ""},
      {"/doc", 404, ""},
      {"/index.html", 404, ""},
  };
  Connection c(srv.port());
  for (const auto& k : cases) {
    auto r = c.request("GET", k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    // An empty ctype means the header is not checked; the 404 rows use it.
    if (*k.ctype) {
      EXPECT_EQ(r.header("content-type"), k.ctype) << k.target;
    }
    // A refused document name must not leak anything through its body, so the ../ row and the
    // plain unknown paths all have to answer with nothing.
    if (k.status == 404) {
      EXPECT_EQ(r.body, "") << k.target;
    }
  }
  auto page = c.request("GET", "/");
  EXPECT_NE(page.body.find("<title>Tessarine</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("src=\"main.js\""), std::string::npos);  // assets are inlined
  // Compared whole, so key order and spacing count. The length check below depends on this same
  // text.
  EXPECT_EQ(c.request("GET", "/manifest.webmanifest").body,
            R"({"name": "Tessarine", "short_name": "Tessarine", "display": "standalone", )"
            R"("background_color": "#0d1217", "theme_color": "#0d1217", "start_url": "/", "icons": [)"
            R"({"src": "/favicon.svg", "sizes": "any", "type": "image/svg+xml"}, )"
            R"({"src": "/icon.png?v=2", "sizes": "180x180", "type": "image/png"}]})");
  auto head = c.request("HEAD", "/manifest.webmanifest");
  // HEAD must announce the length GET would send: the four string pieces above are 74 + 85 + 66 +
  // 67 = 292 bytes. Any edit to the manifest changes this number as well.
  EXPECT_EQ(head.header("content-length"), "292");
  EXPECT_EQ(c.request("OPTIONS", "/").status, 501);
}

TEST(Binary, CreatesANestedDataFolderAndStopsOnSignal) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tess-nest-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  ServerProcess::Options o;
  // Neither a nor b exists yet, so the server has to create the whole chain and not just the last
  // folder.
  o.data_dir = root / "a" / "b" / "data";
  {
    ServerProcess srv(o);
    EXPECT_TRUE(fs::is_directory(o.data_dir));
    // An exact comparison: one extra bit for group or others fails it. The folder must be 0700 and
    // the token file in it 0600.
    EXPECT_EQ(fs::status(o.data_dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(o.data_dir / "remote_token.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(srv.output().find("is running - DEMO (fake mics)"), std::string::npos);
    srv.signal(SIGTERM);
    // Exit code 0 shows that SIGTERM was handled; a process killed by the signal would have no
    // normal exit code. Waiting here also lets the closing lines be printed before they are looked
    // for.
    EXPECT_EQ(srv.wait_exit(5000), 0);
    EXPECT_NE(srv.output().find("\n  Stopping Tessarine...\n"), std::string::npos) << srv.output();
    EXPECT_NE(srv.output().find("  Stopped. You can close this window.\n"), std::string::npos);
  }
  fs::remove_all(root);
}

// A photo key with an encoded line break once printed a forged "[photo] saved" line.
TEST(Binary, PhotoKeyCannotForgeAConsoleLine) {
  ServerProcess srv;
  Connection c(srv.port());
  // The key decodes to a line feed, a fake log line and a carriage return, and clear to an escape
  // sequence that would wipe a terminal. The body is three bytes long.
  c.request("POST", "/photo?key=k%0a[photo]%20saved%20forged%20len=1%0d&clear=%1b[2J", "\xFF\xD8\xFF");
  const std::string out = srv.output();
  EXPECT_EQ(out.find("\n[photo] saved forged"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // Control bytes must appear as visible text such as \x0a, which keeps the whole report on one
  // line. The len=1 belongs to the key; the real length is the len=3 after it.
  EXPECT_NE(out.find("[photo] POST from 127.0.0.1 key=k\\x0a[photo] saved forged len=1\\x0d len=3 clear=\\x1b[2J\n"),
            std::string::npos)
      << out;
}

TEST(Binary, BannerLines) {
  ServerProcess srv;
  const std::string out = srv.output();
  const std::string port = std::to_string(srv.port());
  EXPECT_EQ(out.rfind("\n  Tessarine v0.9.36 is running - DEMO (fake mics). Toggle with the Demo tickbox.\n"
                      "  On this machine:  http://localhost:" +
                          port + "\n  Phones/iPads:     http://",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(":" + port +
                     "/   (scan the QR on the page \u2014 works on any phone)\n\n"
                     "  >> To STOP it: close this window, or press Control-C. <<\n\n"),
            std::string::npos)
      << out;
}

// The second process gets the port the first one holds. It has to explain itself, leave its own
// data folder untouched and not disturb the running copy.
TEST(Binary, SecondCopyStartsNothingAndWritesNothing) {
  ServerProcess first;
  ServerProcess::Options o;
  o.port = first.port();
  // This copy is expected to exit, so waiting for it to become ready would be waiting for
  // something that must not happen.
  o.wait_ready = false;
  ServerProcess second(o);
  // A busy port ends with code 0, unlike the bad setting in BadPortSettingFailsStartUp, which ends
  // with 1.
  EXPECT_EQ(second.wait_exit(10000), 0);
  const std::string out = second.output();
  EXPECT_NE(out.find("\n  Can't start on port " + std::to_string(first.port()) + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Another copy of Tessarine is probably already running.\n"
                     "  Close its window (or quit it), then launch this again.\n"
                     "  (A stray copy also holds the tinySA/RF analyzer, so close it first.)\n\n"),
            std::string::npos)
      << out;
  // Holds only while the port is claimed before the first file is written, so start-up must keep
  // that order.
  EXPECT_TRUE(fs::is_empty(second.data_dir()));
  EXPECT_EQ(fetch(first.port(), "GET", "/").status, 200);
}

TEST(Binary, BadPortSettingFailsStartUp) {
  ServerProcess::Options o;
  // The value starts with digits on purpose: a parser that stops at the first bad character would
  // accept it as port 11.
  o.env["PALISADE_PORT"] = "11x76";
  o.wait_ready = false;
  ServerProcess srv(o);
  EXPECT_EQ(srv.wait_exit(5000), 1);
  EXPECT_NE(srv.output().find("PALISADE_PORT"), std::string::npos) << srv.output();
}

// Only loopback here: the live run below may then look for gear without reaching any.
bool loopback_only() {
  struct if_nameindex* list = if_nameindex();
  // If the interfaces cannot be listed, the answer is no, so the live test is skipped and not run
  // on an unknown network.
  if (!list) return false;
  bool only = true;
  // The array ends with an entry whose index is 0 and whose name is null, so the index is tested
  // before the name is read.
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) only = only && std::string(i->if_name) == "lo";
  if_freenameindex(list);
  return only;
}

// Every descriptor of a live run is closed on exec, so no helper program it starts (the
// notifier, the sound probe, the file dialog) inherits a socket, a database or a lock.
TEST(Binary, EveryDescriptorOfALiveRunIsClosedOnExec) {
  if (!loopback_only()) GTEST_SKIP() << "a live run needs a private network namespace";
  ServerProcess::Options o;
  // Demo mode would use fake microphones; the sockets of interest are opened by the live backends.
  o.demo = false;
  ServerProcess srv(o);
  const fs::path fds = "/proc/" + std::to_string(srv.pid()) + "/fd";
  // Keyed by descriptor number, so a leak seen in several of the 30 samples is reported once.
  std::map<std::string, std::string> leaked;  // descriptor -> what it is
  size_t most = 0;
  // The backends open their sockets in the first seconds; every sample is checked.
  for (int i = 0; i < 30; ++i) {
    size_t seen = 0;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty pass instead of an
    // exception; the count after the loop catches a run where that happened throughout.
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      const std::string n = fd.path().filename();
      // Standard input, output and error are meant to be inherited.
      if (n == "0" || n == "1" || n == "2") continue;
      std::ifstream info("/proc/" + std::to_string(srv.pid()) + "/fdinfo/" + n);
      std::string key, flags;
      // fdinfo is a list of name and value pairs, such as "pos: 0" and then "flags: 02000002". The
      // loop stops with the octal text in flags, or at the end of the file with some other key.
      while (info >> key >> flags && key != "flags:") {
      }
      if (key != "flags:") continue;  // closed meanwhile
      ++seen;
      // The kernel prints the flags in octal, hence base 8; read as decimal, the wrong bits would
      // be tested. The link target, for example a socket or a file path, makes the failure
      // readable.
      if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) leaked[n] = fs::read_symlink(fd.path(), ec).string();
    }
    most = std::max(most, seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Keeps the test from passing on nothing: if no descriptor could be read, leaked would be empty
  // but most would be 0.
  EXPECT_GE(most, 3u) << "the listening socket, the log and the history database at least";
  for (const auto& [fd, what] : leaked) ADD_FAILURE() << "descriptor " << fd << " (" << what << ") is inherited";
}

TEST(Binary, MissingPagesFailStartUp) {
  char tmpl[] = "/tmp/tess-bare-XXXXXX";
  fs::path bare = mkdtemp(tmpl);
  fs::copy_file(TESS_BINARY, bare / "tessarine");
  // The copy has no ui/ beside it, so it is neither a development nor a packaged run.
  pid_t pid = fork();
  // The child sets the environment first because execl hands on the current one, and changing it
  // here leaves the test process alone.
  if (pid == 0) {
    setenv("TESSARINE_DATA_DIR", (bare / "data").c_str(), 1);
    setenv("PALISADE_PORT", std::to_string(free_port()).c_str(), 1);
    execl((bare / "tessarine").c_str(), "tessarine", "--demo", nullptr);
    // Reached only if execl fails. 127 cannot be mistaken for the expected 1, and _exit skips the
    // exit handlers and buffers copied from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // Meaningful only after a normal exit, which the check before it establishes.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  fs::remove_all(bare);
}

TEST(Binary, ThreeHundredLoopbackConnectionsAreAllServed) {
  ServerProcess srv;
  std::vector<std::unique_ptr<Connection>> conns;
  // All 300 are opened before the first request and stay in the vector to the end, so the server
  // has to hold them at the same time.
  for (int i = 0; i < 300; ++i) conns.push_back(std::make_unique<Connection>(srv.port()));
  int ok = 0;
  for (auto& c : conns) ok += c->request("GET", "/favicon.svg").status == 200;
  EXPECT_EQ(ok, 300);
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// The status payload meets the RF coordination and the spectrum monitor: TV occupancy at the
// venue, backup risk and the simulated analyser's readings on the cards.
TEST(Binary, StatusCarriesTvOccupancyBackupRiskAndSpectrumReadings) {
  ServerProcess srv;
  Connection c(srv.port());
  ASSERT_EQ(c.request("POST", "/location?zip=10001").status, 200);
  ASSERT_EQ(c.request("POST", "/backups", "512.100\n530.000\n").status, 200);
  bool readings = false;
  std::string body;
  // Up to 40 polls 250 ms apart, about 10 s, for the first simulated reading. The checks below use
  // the body of the last poll.
  for (int i = 0; i < 40 && !readings; ++i) {
    body = c.request("GET", "/status").body;
    readings = body.find("\"rf\": {\"peak_db\"") != std::string::npos;
    if (!readings) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(readings) << body.substr(0, 400);
  EXPECT_NE(body.find("\"tv_available\": true, \"tv_occupied\": [18, 22, 24"), std::string::npos);
  // 530 MHz lies in occupied channel 24, so it is at risk whatever the analyser reads.
  EXPECT_NE(body.find("{\"mhz\": 530.0, \"risk\": true, \"why\": "), std::string::npos);
  EXPECT_NE(body.find("\"tv_channel\": 24}"), std::string::npos);
  EXPECT_NE(body.find("\"rf_present\": true, \"rf_backend\": \"simulated\""), std::string::npos);
  const std::string scan = c.request("GET", "/rf/scan").body;
  // The scan gives channel edges in hertz where the status gives megahertz: channel 24 runs from
  // 530 to 536 MHz, so the backup at 530.0 sits exactly on its lower edge and still counts as
  // inside.
  EXPECT_NE(scan.find("{\"ch\": 24, \"lo\": 530000000, \"hi\": 536000000}"), std::string::npos) << scan.substr(0, 300);
  EXPECT_NE(scan.find("\"location_set\": true"), std::string::npos);
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// A page opened from a file or a sandboxed frame on the host sends "Origin: null": with or
// without the pairing token it reads as a phone would, never with the host's own keys or answers.
TEST(Binary, LocalPageOriginReadsWithoutTheHostsKeys) {
  ServerProcess srv;
  Connection c(srv.port());
  // Both kinds of request come from the same machine over the same connection, so this header is
  // all that tells the page from the host.
  const std::map<std::string, std::string> page{{"Origin", "file://"}};
  auto host = c.request("GET", "/status");
  auto plain = c.request("GET", "/status", "", page);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("\"pair_pending\""), std::string::npos);
  std::ifstream token_file(srv.data_dir() / "remote_token.json");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string token_json((std::istreambuf_iterator<char>(token_file)), std::istreambuf_iterator<char>());
  // 10 is the length of the searched text up to and including the opening quote of the value; the
  // token then runs to the next quote.
  const auto at = token_json.find("\"token\": \"") + 10;
  const std::string token = token_json.substr(at, token_json.find('"', at) - at);
  auto local = c.request("GET", "/status?k=" + token, "", page);
  ASSERT_EQ(local.status, 200);
  // The host's own reply does carry the field, which gives its absence from the page's replies a
  // meaning.
  EXPECT_NE(host.body.find("\"pair_pending\""), std::string::npos);
  EXPECT_EQ(local.body.find("\"pair_pending\""), std::string::npos);
  EXPECT_NE(local.body.find("\"host\": false"), std::string::npos);
  // Even when it asks to consume the start-up state, the page gets the fixed answer that nothing
  // is pending.
  EXPECT_EQ(c.request("GET", "/startup?consume=1", "", page).body, R"({"pending": false})");
  EXPECT_EQ(c.request("GET", "/host/label", "", page).body, "{}");
}

}  // namespace
}  // namespace tess::testing
