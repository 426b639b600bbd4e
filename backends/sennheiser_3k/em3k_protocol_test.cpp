/*
 * Pins the datagram format down to single bytes and offsets, without sockets. The requests are
 * compared as hex text and by their count of nonzero bytes, and parse must refuse each of them.
 * Answers are built with config, answer_frame and meter_frame, then parsed, first well formed and
 * then damaged in one way at a time or too short for their fields. The meter scales are checked at
 * their ends and at a few points between.
 */
#include "backends/sennheiser_3k/em3k_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backends/sennheiser_3k/em3k_test_frames.h"

namespace tess::backends::sennheiser_3k {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Reading as unsigned char keeps c >> 4 within 0 to 15 for bytes above 7F.
  for (unsigned char c : b) out += std::string{d[c >> 4], d[c & 15], ' '};
  if (!out.empty()) out.pop_back();
  return out;
}

size_t nonzero(const std::string& s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return c != 0; });
}

TEST(Em3kProtocol, TheSixRequestsByteForByte) {
  const auto ask = _ASK(0xA9FE3DB6);  // 169.254.61.182
  const size_t lengths[] = {364, 1399, 44, 364, 1399, 44};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask[i].size(), lengths[i]) << i;
  EXPECT_EQ(hex(ask[0].substr(0, 4)), "06 06 12 06");
  EXPECT_EQ(hex(ask[0].substr(16, 4)), "B6 3D FE A9");
  EXPECT_EQ(static_cast<int>(ask[0][346]), 1);
  // Type, three signature bytes, four address octets and the flag make 9, so a stray byte
  // elsewhere shows. The count holds only for an address without a zero octet.
  EXPECT_EQ(nonzero(ask[0]), 9u);
  EXPECT_EQ(hex(ask[1].substr(0, 4)), "08 06 12 06");
  EXPECT_EQ(static_cast<int>(ask[1][1394]), 1);
  EXPECT_EQ(nonzero(ask[1]), 9u);
  EXPECT_EQ(hex(ask[3].substr(0, 4)), "01 06 12 06");
  EXPECT_EQ(hex(ask[4].substr(0, 4)), "03 06 12 06");
  EXPECT_EQ(hex(ask[3].substr(16, 4)), "B6 3D FE A9");
  // Bytes 5 to 30 and 36 to 41 are zero; the 2C before them is the length, 44.
  const std::string zeros26 = hex(std::string(26, '\0')), zeros6 = hex(std::string(6, '\0'));
  EXPECT_EQ(hex(ask[2]), "01 10 12 06 2C " + zeros26 + " 50 00 10 27 01 " + zeros6 + " 01 01");
  EXPECT_EQ(hex(ask[5]), "01 07 01 07 2C " + zeros26 + " 50 00 10 27 01 " + zeros6 + " 01 01");
  // Without a known route the address bytes stay 0.
  EXPECT_EQ(hex(_ASK(0)[0].substr(16, 4)), "00 00 00 00");
  // The long requests carry the same signature as answers, but their types are not in the reply
  // table.
  for (const auto& r : ask) EXPECT_FALSE(parse(r)) << hex(r.substr(0, 6));
}

std::string config(int type, uint32_t khz, const std::string& name_field) {
  std::string a = answer_frame(type, CONFIG_LEN);
  // Least significant byte first from offset 31: 768150 becomes 96 B8 0B 00.
  for (int i = 0; i < 4; ++i) a[31 + i] = static_cast<char>((khz >> (8 * i)) & 0xFF);
  // Overwrites in place, so the frame keeps its 364 bytes; more than 8 characters would run past
  // the name field.
  a.replace(328, name_field.size(), name_field);
  return a;
}

TEST(Em3kProtocol, AnswersParseByType) {
  auto a = parse(config(2, 768150, "ABC<"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channel, "1");
  EXPECT_EQ(a->khz, 768150);
  EXPECT_EQ(a->name, "ABC");
  a = parse(config(7, 500000, "Vox 2???"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channel, "2");
  EXPECT_EQ(a->name, "Vox 2");
  // The explicit size 8 keeps the embedded zero bytes, which are stripped after the cut at '<'.
  // The Latin-1 byte E9 becomes two UTF-8 bytes.
  a = parse(config(7, 500000, std::string("Ch\xe9\0\0 ?<", 8)));
  EXPECT_EQ(a->name, "Ch\xc3\xa9");
  a = parse(meter_frame(16, 40, 56, 27, false, false));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channel, "2");
  EXPECT_TRUE(a->meter);
  EXPECT_EQ(a->rf, 56);
  EXPECT_EQ(a->af, 27);
  EXPECT_FALSE(a->muted);
  a = parse(meter_frame(5, 1, 1, 0, true, true));
  EXPECT_EQ(a->channel, "1");
  EXPECT_TRUE(a->muted);
  EXPECT_TRUE(a->peak);
  a = parse(answer_frame(9, TABLES_LEN));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channel, "2");
  EXPECT_FALSE(a->meter);
  EXPECT_FALSE(a->khz);
}

TEST(Em3kProtocol, WrongLengthsAndForeignBytesAreRefused) {
  std::string short_meter = meter_frame(5, 1, 1, 1, false, false).substr(0, 16);  // length field still says 91
  std::string long_config = config(2, 1, "A<") + std::string(10, '\0');           // 374 bytes, field says 364
  std::string bad_sig = config(2, 1, "A<");
  bad_sig[2] = 0x13;
  // Signature and length are right here, so type 3 alone causes the refusal.
  std::string bad_type = answer_frame(3, 91);
  const std::string cases[] = {"",
                               "\x05\x06\x12",
                               short_meter,
                               long_config,
                               bad_sig,
                               bad_type,
                               "Name LAV 1\rFrequency 542900 5 1\r",
                               std::string(4096, '\x05')};
  for (const auto& c : cases) EXPECT_FALSE(parse(c)) << hex(c.substr(0, 8)) << " (" << c.size() << " bytes)";
  // A valid answer too short to carry its fields is still a sign of life, with no fields.
  auto a = parse(answer_frame(2, 100));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->khz);
  a = parse(answer_frame(16, 40));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->meter);
}

TEST(Em3kProtocol, MeterScales) {
  // 17 gives 1.230 / 2.477, which rounds to 50, and 299 already rounds to 100.
  const std::pair<int, int> rf[] = {{0, 0}, {1, 0}, {56, 71}, {299, 100}, {300, 100}, {65535, 100}, {17, 50}};
  for (const auto& [raw, want] : rf) EXPECT_EQ(rf_level(raw), want) << raw;
  // In the last row the raw level is only 3, so the 100 comes from the peak flag.
  const std::tuple<int, bool, int> af[] = {
      {27, false, 18}, {0, false, 0}, {150, false, 100}, {255, false, 100}, {3, true, 100}};
  for (const auto& [raw, peak, want] : af) EXPECT_EQ(audio_level(raw, peak), want) << raw;
}

}  // namespace
}  // namespace tess::backends::sennheiser_3k
