/*
 * Checks the handshake key functions and the frame reader and writer against an in-memory
 * connection. client_frame builds the bytes a client would send, FakeConn feeds them to ws_read in
 * pieces of a chosen size, and for ws_send it collects the output and counts the writes. It also
 * counts the bytes taken, which lets a test prove where reading stopped.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tess::http {
namespace {

// Bytes from a string, in pieces of at most `chunk`, counting what was taken.
class FakeConn final : public Connection {
 public:
  explicit FakeConn(std::string in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  void write_all(std::string_view bytes) override {
    out += bytes;
    ++writes;
  }
  size_t read_some(char* out_buf, size_t n, int) override {
    // The failure is tested before a read, not within one: with fail_at(3), reads of 2 and 2 bytes
    // succeed and the third throws, as 4 bytes are then taken. Once the input is used up, k is 0,
    // which ws_read takes for a closed peer.
    if (fail_at_ && taken_ >= *fail_at_) throw std::runtime_error("reset");
    size_t k = std::min({n, chunk_, in_.size() - taken_});
    std::copy_n(in_.data() + taken_, k, out_buf);
    taken_ += k;
    return k;
  }
  size_t taken() const { return taken_; }
  void fail_at(size_t at) { fail_at_ = at; }
  std::string out;
  int writes = 0;

 private:
  std::string in_;
  size_t chunk_;
  size_t taken_ = 0;
  std::optional<size_t> fail_at_;
};

// Builds a final frame independently of ws_send, which cannot mask. The mask flag shares a byte
// with the length, so a masked 300-byte payload starts with fe 01 2c after the opcode byte,
// followed by the key.
std::string client_frame(int opcode, const std::string& payload, bool masked,
                         const std::string& key = "\x12\x34\x56\x78") {
  std::string f(1, static_cast<char>(0x80 | opcode));
  uint64_t n = payload.size();
  char m = masked ? static_cast<char>(0x80) : 0;
  if (n < 126)
    f.push_back(static_cast<char>(m | n));
  else if (n < 65536)
    f += {static_cast<char>(m | 126), static_cast<char>(n >> 8), static_cast<char>(n)};
  else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  if (!masked) return f + payload;
  f += key;
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

TEST(WebSocket, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, ReadsFramesOfEveryLengthForm) {
  // Sizes sit on both sides of each change of length form (125 and 126, 65535 and 65536), and
  // 1048576 is the largest payload accepted. Opcodes 0 and 8 show that continuation and close
  // frames come back like the others.
  struct Case {
    int opcode;
    size_t size;
    bool masked;
  } cases[] = {{1, 17, true},    {2, 0, true},     {2, 125, false},    {2, 126, true}, {2, 300, true},
               {2, 65535, true}, {2, 65536, true}, {2, 1048576, true}, {0, 5, false},  {8, 2, true}};
  for (const auto& c : cases) {
    std::string payload(c.size, '\0');
    // The pattern repeats only after 256 bytes, so a payload shifted or unmasked with the wrong
    // key byte would not compare equal.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    FakeConn conn(client_frame(c.opcode, payload, c.masked), 1000);  // short reads throughout
    auto f = ws_read(conn);
    ASSERT_TRUE(f) << c.size;
    EXPECT_EQ(f->opcode, c.opcode);
    EXPECT_EQ(f->payload, payload) << c.size;
  }
}

TEST(WebSocket, MaskedJsonReadsAsText) {
  FakeConn conn(client_frame(1, R"({"listen": "10.0.0.7:2"})", true));
  auto f = ws_read(conn);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 1);
  EXPECT_EQ(f->payload, R"({"listen": "10.0.0.7:2"})");
}

TEST(WebSocket, OversizedHeaderIsRefusedBeforeThePayload) {
  std::string head = client_frame(2, "", true).substr(0, 1);
  head.push_back(static_cast<char>(0x80 | 127));
  // Announces one byte over the limit. The header is 2 bytes plus an 8-byte length, so exactly 10
  // taken bytes prove that neither the mask nor the payload was touched.
  for (int s = 56; s >= 0; s -= 8) head.push_back(static_cast<char>(uint64_t(1048577) >> s));
  FakeConn conn(head + "MASKpayload-that-must-not-be-read");
  EXPECT_FALSE(ws_read(conn));
  EXPECT_EQ(conn.taken(), 10u);
  // The largest length 64 bits can express must be refused by the same test.
  std::string huge = "\x82\xff\xff\xff\xff\xff\xff\xff\xff\xff";
  FakeConn conn2(huge);
  EXPECT_FALSE(ws_read(conn2));
}

TEST(WebSocket, TruncatedOrFailedReadsAreAClosedPeer) {
  std::string frame = client_frame(2, std::string(300, 'x'), true);
  // The frame has 308 bytes: 2 of header, 2 of length, 4 of mask and 300 of payload. The cuts fall
  // before the header, inside it, inside the length, inside the mask, right after the mask, inside
  // the payload and one byte before its end.
  for (size_t cut : {0u, 1u, 3u, 5u, 8u, 100u, 307u}) {
    FakeConn conn(frame.substr(0, cut));
    EXPECT_FALSE(ws_read(conn)) << cut;
  }
  FakeConn failing(frame);
  // The exception comes while the mask is being read; ws_read must turn it into nullopt and not
  // let it escape.
  failing.fail_at(3);
  EXPECT_FALSE(ws_read(failing));
}

TEST(WebSocket, SendUsesTheShortestLengthForm) {
  struct Case {
    // Heads with zero bytes are given an explicit length, since a plain literal would end at the
    // first zero. 70000 is 0x11170, hence 01 11 70 at the end of its 8-byte length.
    size_t size;
    std::string head;
  } cases[] = {{0, std::string("\x82\x00", 2)},
               {125, "\x82\x7d"},
               {300, std::string("\x82\x7e\x01\x2c", 4)},
               {65535, "\x82\x7e\xff\xff"},
               {70000, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)}};
  for (const auto& c : cases) {
    FakeConn conn("");
    ws_send(conn, std::string(c.size, 'p'));
    EXPECT_EQ(conn.writes, 1);
    ASSERT_EQ(conn.out.size(), c.head.size() + c.size);
    EXPECT_EQ(conn.out.substr(0, c.head.size()), c.head) << c.size;
  }
  FakeConn text("");
  ws_send(text, "hi", 1);
  EXPECT_EQ(text.out, "\x81\x02hi");
}

TEST(WebSocket, KeyMustBeTheBase64OfSixteenBytes) {
  // Each refused key breaks a different rule. R has the value 17, so its low four bits are not
  // zero; the 17-byte key has the right size but ends in a single equals sign.
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},  // the protocol's own example
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"!!!", false},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},    // no padding
      {"dGhlIHNhbXBsZSBub25jZR==", false},  // stray bits in the last character
      {"dGhlIHNhbXBsZSBub25j!Q==", false},
      {"dGhlIHNhbXBsZSBub25jZQ==x", false},
      {"dGhlIHNhbXBsZSBub25jZSE=", false},  // 17 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ws_key_ok(c.key), c.ok) << c.key;
}

}  // namespace
}  // namespace tess::http
