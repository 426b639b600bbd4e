/*
 * Builds the request datagrams and reads the answers, as plain functions over byte strings. parse
 * checks signature, type and length field, then picks the fields by the kind of answer found in
 * REPLIES, so a request or a foreign datagram gives nullopt. Multi-byte values are read and
 * written least significant byte first. rf_level and audio_level turn raw meter values into a 0 to
 * 100 scale.
 */
#include "backends/sennheiser_3k/em3k_protocol.h"

#include <algorithm>
#include <cmath>

#include "backends/text_util.h"

namespace tess::backends::sennheiser_3k {
namespace {

constexpr unsigned char SIG[3] = {0x06, 0x12, 0x06};

unsigned byte(std::string_view d, size_t at) {
  return static_cast<unsigned char>(d[at]);
}
// The caller must have checked that at + 1 is inside the datagram, as string_view indexing does
// not.
unsigned u16(std::string_view d, size_t at) {
  return byte(d, at) | byte(d, at + 1) << 8;
}
uint32_t u32(std::string_view d, size_t at) {
  return byte(d, at) | byte(d, at + 1) << 8 | byte(d, at + 2) << 16 | static_cast<uint32_t>(byte(d, at + 3)) << 24;
}

// The one flag byte of each long request: 346 in the configuration requests, 1394 in the
// frequency-table requests.
std::string long_request(size_t len, unsigned char type, uint32_t host_ip) {
  std::string r(len, '\0');
  r[0] = static_cast<char>(type);
  for (int i = 0; i < 3; ++i) r[1 + i] = static_cast<char>(SIG[i]);
  r[len == CONFIG_LEN ? 346 : 1394] = 0x01;
  // The requester's address, least significant octet first.
  for (int i = 0; i < 4; ++i) r[16 + i] = static_cast<char>((host_ip >> (8 * i)) & 0xFF);
  return r;
}

std::string subscribe(std::initializer_list<unsigned char> head) {
  std::string r(SUBSCRIBE_LEN, '\0');
  size_t i = 0;
  for (unsigned char b : head) r[i++] = static_cast<char>(b);
  // Byte 4 holds the length, 44, so head may fill only bytes 0 to 3.
  r[4] = static_cast<char>(SUBSCRIBE_LEN);
  const unsigned char mid[5] = {0x50, 0x00, 0x10, 0x27, 0x01};
  for (int k = 0; k < 5; ++k) r[31 + k] = static_cast<char>(mid[k]);
  r[42] = 0x01;
  r[43] = 0x01;
  return r;
}

// length tells parse which fields to look for; the datagram itself is measured against its own
// length field.
struct Kind {
  int type;
  const char* channel;
  size_t length;
};
constexpr Kind REPLIES[] = {{2, "1", CONFIG_LEN}, {7, "2", CONFIG_LEN}, {4, "1", TABLES_LEN},
                            {9, "2", TABLES_LEN}, {5, "1", METER_LEN},  {16, "2", METER_LEN}};

}  // namespace

std::array<std::string, 6> _ASK(uint32_t host_ip) {
  return {long_request(CONFIG_LEN, 0x06, host_ip), long_request(TABLES_LEN, 0x08, host_ip),
          subscribe({0x01, 0x10, 0x12, 0x06}),     long_request(CONFIG_LEN, 0x01, host_ip),
          long_request(TABLES_LEN, 0x03, host_ip), subscribe({0x01, 0x07, 0x01, 0x07})};
}

std::optional<Answer> parse(std::string_view d) {
  if (d.size() < 6) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (byte(d, 1 + i) != SIG[i]) return std::nullopt;
  const auto kind = std::find_if(std::begin(REPLIES), std::end(REPLIES),
                                 [&](const Kind& k) { return k.type == static_cast<int>(byte(d, 0)); });
  // The length field must match the bytes received: 364 is 6C 01 in bytes 4 and 5.
  if (kind == std::end(REPLIES) || u16(d, 4) != d.size()) return std::nullopt;
  Answer a;
  a.type = kind->type;
  a.channel = kind->channel;
  // The name ends at byte 335, so 336 bytes are needed; a shorter answer is still returned, with
  // type and channel only.
  if (kind->length == CONFIG_LEN && d.size() >= 336) {
    a.khz = u32(d, 31);
    std::string_view n = d.substr(328, 8);
    n = n.substr(0, std::min(n.find('<'), n.size()));
    while (!n.empty() && (n.back() == '?' || n.back() == '\0' || n.back() == ' ')) n.remove_suffix(1);
    a.name = trim(latin1_to_utf8(n));
  } else if (kind->length == METER_LEN && d.size() >= 63) {
    a.meter = true;
    a.rf = static_cast<int>(std::max(u16(d, 56), u16(d, 58)));
    a.af = static_cast<int>(byte(d, 60));
    a.peak = byte(d, 62) == 1;
    a.muted = byte(d, 47) == 1;
  }
  return a;
}

int rf_level(int rf) {
  if (rf >= RF_TOP) return 100;
  // Logarithmic, with 1 as the floor so that 0 never reaches the logarithm: 56 gives 1.748 /
  // 2.477, or 71.
  return static_cast<int>(std::nearbyint(100.0 * std::log10(std::max(rf, 1)) / std::log10(RF_TOP)));
}

int audio_level(int af, bool peak) {
  if (peak) return 100;
  // 27 / 150 gives 18; 255 would give 170 and is clamped to 100.
  return static_cast<int>(std::clamp(std::nearbyint(af / AF_TOP * 100.0), 0.0, 100.0));
}

std::string answer_frame(int type, size_t length) {
  std::string a(length, '\0');
  if (length < 6) return a;
  a[0] = static_cast<char>(type);
  for (int i = 0; i < 3; ++i) a[1 + i] = static_cast<char>(SIG[i]);
  a[4] = static_cast<char>(length & 0xFF);
  a[5] = static_cast<char>((length >> 8) & 0xFF);
  return a;
}

}  // namespace tess::backends::sennheiser_3k
