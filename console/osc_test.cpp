/*
 * Checks the OSC codec in two ways: against byte strings written out by hand, and against liblo's
 * oscsend and oscdump over local UDP. The hand-written cases cover padding, byte order, nesting,
 * refusals and leniency. The liblo tests spawn the tool as a child process and are skipped when it
 * is not installed. Oscdump keeps one such child running and hands out its output line by line.
 */
#include "console/osc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/test_udp.h"

// Passed to the spawned tools so that they run with this process's environment.
extern char** environ;

namespace tess::console {
namespace {

using namespace std::string_literals;
using testing::recv_within;
using testing::udp_socket;

// Builds the big-endian words of the expected packets without the encoder, so a byte order mistake
// there cannot hide itself.
std::string u32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The zero byte is required even when the text fills its four bytes, which is why "abcd" takes
// eight and the empty text four.
TEST(Osc, TextsArePaddedToFourBytes) {
  EXPECT_EQ(_osc_str("/xinfo"), "/xinfo\0\0"s);
  EXPECT_EQ(_osc_str("abc"), "abc\0"s);
  EXPECT_EQ(_osc_str("abcd"), "abcd\0\0\0\0"s);
  EXPECT_EQ(_osc_str(""), "\0\0\0\0"s);
  EXPECT_EQ(_osc_enc("/xinfo"), "/xinfo\0\0,\0\0\0"s);
}

TEST(Osc, EncodesBigEndianArguments) {
  // One argument of each type: -2 becomes ff ff ff fe, 1.0 becomes 3f 80 00 00, and the five-byte
  // blob gets three zero bytes after it.
  const std::string e = _osc_enc("/s", {int32_t(-2), 1.0f, "ab"s, OscBlob{"\x01\x02\x03\x04\x05"s}});
  EXPECT_EQ(e, "/s\0\0,ifsb\0\0\0"s + "\xff\xff\xff\xfe"s + "\x3f\x80\0\0"s + "ab\0\0"s + u32(5) +
                   "\x01\x02\x03\x04\x05\0\0\0"s);
  EXPECT_EQ(_osc_dec(e), (OscMessage{"/s", {int32_t(-2), 1.0f, "ab"s, OscBlob{"\x01\x02\x03\x04\x05"s}}}));
}

TEST(Osc, BundlesFlattenInOrder) {
  const OscMessage a{"/a", {int32_t(1)}}, b{"/b", {"x"s}};
  const std::string inner = osc_encode_bundle({b});
  std::string outer = osc_encode_bundle({a});
  // osc_encode_bundle takes messages only, so the inner bundle is added by hand as a size and its
  // bytes. Here that is 32: 16 for the bundle header, 4 for the element size and 12 for /b.
  outer += u32(inner.size()) + inner;
  auto got = osc_decode_packet(outer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<OscMessage>{a, b}));
}

// Each of these is a packet a careless parser would read past its end or misplace.
TEST(Osc, RefusesPacketsThatDoNotAddUp) {
  std::string deep = _osc_enc("/deep");
  // Each round puts 20 bytes in front: 8 of bundle name, 8 of time tag and 4 of size. Nine rounds
  // make nine levels, one over the limit; cutting off the first 20 bytes leaves the eight that are
  // allowed.
  for (int i = 0; i <= OSC_BUNDLE_DEPTH_MAX; ++i) deep = "#bundle\0"s + std::string(8, '\0') + u32(deep.size()) + deep;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"address without its zero byte", "/xinfo"},
      {"tags without their zero byte", "/a\0\0,iii"s},
      {"int tag without its four bytes", "/a\0\0,i\0\0\0\0\0"s},
      {"float tag without its four bytes", "/a\0\0,if\0"s + u32(1)},
      {"string tag past the end", "/a\0\0,s\0\0abcd"s},
      {"blob length that lies", "/a\0\0,b\0\0"s + u32(1000) + "xy"},
      {"blob length near 4 GB", "/a\0\0,b\0\0"s + u32(0xfffffffc) + "xyzw"},
      {"double tag with four bytes", "/a\0\0,d\0\0"s + u32(1)},
      {"bundle element length that lies", "#bundle\0"s + std::string(8, '\0') + u32(400) + _osc_enc("/a")},
      {"bundle element length not a multiple of 4", "#bundle\0"s + std::string(8, '\0') + u32(5) + "/a\0\0\0"s},
      {"bundle cut in its time tag", "#bundle\0\0\0"s},
      {"bundles nested too deep", deep},
      {"datagram over 64 KB", _osc_enc("/big", {std::string(OSC_PACKET_MAX, 'x')})},
  };
  for (const auto& c : cases) EXPECT_FALSE(osc_decode_packet(c.bytes)) << c.what;
  // The same bytes one level shallower are fine: the limit is the depth, not bundles.
  EXPECT_TRUE(osc_decode_packet(deep.substr(20)));
}

TEST(Osc, LenientWhereConsolesAre) {
  // No type-tag text: no arguments. Unknown tags consume nothing. Non-ASCII is replaced.
  EXPECT_EQ(_osc_dec("/a\0\0"s), (OscMessage{"/a", {}}));
  // T has no bytes in the packet, so the word after the tags belongs to i. Taking bytes for T
  // would leave none for the 7.
  EXPECT_EQ(_osc_dec("/a\0\0,Ti\0"s + u32(7)), (OscMessage{"/a", {int32_t(7)}}));
  EXPECT_EQ(_osc_dec("/\xe9\0\0"s)->address, "/?");
  // The last padding may be missing at the very end of a datagram.
  EXPECT_EQ(_osc_dec("/a\0\0,s\0\0ab\0"s), (OscMessage{"/a", {"ab"s}}));
}

// --- against liblo's command-line tools, on 127.0.0.1 ---

bool have(const char* tool) {
  // The shell does the lookup, and exit status 0 means the tool was found.
  const std::string cmd = "command -v "s + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a program to its end and returns its exit code, or -1 when it could not be started or was
// ended by a signal.
int run(std::vector<std::string> argv) {
  std::vector<char*> av;
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn. argv
  // is taken by value because the call wants writable characters.
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(OscLiblo, OscsendBytesDecode) {
  if (!have("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  int port = 0;
  const int fd = udp_socket(&port);
  const struct {
    std::vector<std::string> types_values;
    OscMessage want;
  } cases[] = {
      {{""}, {"/xinfo", {}}},
      {{"i", "-7"}, {"/xinfo", {int32_t(-7)}}},
      {{"i", "2147483647"}, {"/xinfo", {int32_t(2147483647)}}},
      {{"f", "-2.25"}, {"/xinfo", {-2.25f}}},
      {{"s", "FOH X32"}, {"/xinfo", {"FOH X32"s}}},
      {{"s", "abc"}, {"/xinfo", {"abc"s}}},
      {{"S", "sym"}, {"/xinfo", {"sym"s}}},
      {{"ifs", "3", "0.5", "three"}, {"/xinfo", {int32_t(3), 0.5f, "three"s}}},
      // 64-bit and value-less arguments are stepped over, what follows still lines up.
      {{"hdi", "5", "1.5", "9"}, {"/xinfo", {int32_t(9)}}},
      {{"TFNIs", "after"}, {"/xinfo", {"after"s}}},
      {{"ci", "x", "4"}, {"/xinfo", {int32_t(4)}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"oscsend", "127.0.0.1", std::to_string(port), c.want.address};
    argv.insert(argv.end(), c.types_values.begin(), c.types_values.end());
    ASSERT_EQ(run(argv), 0) << argv[4];
    // oscsend has already exited here; its datagram waits in the socket's buffer.
    auto bytes = recv_within(fd, 2000);
    ASSERT_TRUE(bytes) << argv[4];
    // argv[4] is the type string, so a failure names the case.
    EXPECT_EQ(_osc_dec(*bytes), c.want) << argv[4];
  }
  close(fd);
}

// oscdump prints one line per message: "<time tag> <address> <types> <values>".
class Oscdump {
 public:
  explicit Oscdump(int port) {
    int p[2];
    pipe(p);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, from which line() reads the
    // other end.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // oscdump listens only; it is handed a port so it takes no multicast group.
    std::string a0 = "oscdump", a1 = "-L", a2 = std::to_string(port);
    // The strings need names of their own because argv holds writable pointers that must stay
    // valid during the spawn.
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawnp(&pid_, "oscdump", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent kept this end open, a read would not see end of file after the child had
    // gone.
    close(p[1]);
    out_ = p[0];
  }
  ~Oscdump() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  // The next line without its time tag, or empty after the time limit.
  std::string line(int ms) {
    // One deadline for the whole call, so output that arrives in pieces cannot extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        // The rest stays for the next call: a bundle can bring two lines in one read.
        buf_.erase(0, nl + 1);
        const size_t sp = l.find(' ');
        return sp == std::string::npos ? l : l.substr(sp + 1);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // The child closed its output or the read failed; a partial line is not returned.
      if (n <= 0) return "";
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(OscLiblo, OscdumpReadsOurPackets) {
  if (!have("oscdump")) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
  const int port = testing::free_udp_port();
  Oscdump dump(port);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto send = [&](const std::string& bytes) { testing::send_to(fd, port, bytes); };
  // oscdump needs a moment to bind: knock until it answers.
  std::string first;
  // Up to 40 knocks with 100 ms of waiting each, so about four seconds before the test gives up.
  for (int i = 0; i < 40 && first.empty(); ++i) {
    send(_osc_enc("/ready"));
    first = dump.line(100);
  }
  ASSERT_EQ(first, "/ready ");
  // Several knocks may have been answered. Their lines are read away until 200 ms pass in silence,
  // or the first case would get a "/ready".
  while (!dump.line(200).empty()) {
  }
  const struct {
    std::string packet;
    std::string want;
  } cases[] = {
      {_osc_enc("/xinfo"), "/xinfo "},
      {_osc_enc("/-show/prepos/current", {int32_t(-12)}), "/-show/prepos/current i -12"},
      {_osc_enc("/f", {0.75f}), "/f f 0.750000"},
      {_osc_enc("/s", {"FOH WING"s}), "/s s \"FOH WING\""},
      {_osc_enc("/s4", {"abcd"s}), "/s4 s \"abcd\""},
      {_osc_enc("/b", {OscBlob{"\x01\x02\x03"s}}), "/b b [3b 0x1 0x2 0x3]"},
      {_osc_enc("/all", {int32_t(1), 2.5f, "x"s, OscBlob{"\x0a"s}}), "/all ifsb 1 2.500000 \"x\" [1b 0xa]"},
      {osc_encode_bundle({{"/one", {int32_t(1)}}, {"/two", {"2"s}}}), "/one i 1\n/two s \"2\""},
  };
  for (const auto& c : cases) {
    send(c.packet);
    std::string got = dump.line(2000);
    // A bundle prints one line per message, so the case that expects two lines reads once more.
    if (c.want.find('\n') != std::string::npos) got += "\n" + dump.line(2000);
    EXPECT_EQ(got, c.want);
  }
  close(fd);
}

}  // namespace
}  // namespace tess::console
