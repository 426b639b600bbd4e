// OSC 1.0 packets as the mixing consoles speak them: messages with int32, float32, string and
// blob arguments, and bundles of them. Everything is big-endian and padded to 4 bytes.
// Decoding trusts no length: a packet that does not add up is refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tess::console {

struct OscBlob {
  std::string bytes;
  bool operator==(const OscBlob&) const = default;
};
using OscArg = std::variant<int32_t, float, std::string, OscBlob>;

struct OscMessage {
  std::string address;
  std::vector<OscArg> args;
  bool operator==(const OscMessage&) const = default;
};

// Larger datagrams than this are not OSC from a console (and not decoded).
inline constexpr size_t OSC_PACKET_MAX = 65536;
// Bundles inside bundles deeper than this are refused.
inline constexpr int OSC_BUNDLE_DEPTH_MAX = 8;

// The text, one zero byte, then zero bytes up to a multiple of 4.
std::string _osc_str(std::string_view text);
// Address, type tags (",", then i / f / s / b per argument), the arguments in order.
std::string _osc_enc(const OscMessage& msg);
std::string _osc_enc(std::string_view address, const std::vector<OscArg>& args = {});
// One message; nullopt when the bytes are no well-formed message (a missing zero byte, a
// length or tag list that runs past the end, bytes left over are fine: padding).
std::optional<OscMessage> _osc_dec(std::string_view bytes);
// A datagram: one message, or a bundle ("#bundle") flattened in order. Empty when the packet
// is undecodable, too large or nested too deep; a bundle element that is bad spoils the whole.
std::optional<std::vector<OscMessage>> osc_decode_packet(std::string_view bytes);
// A bundle of messages with the "immediately" time tag.
std::string osc_encode_bundle(const std::vector<OscMessage>& msgs);

// The first argument as a number (int or float), or nullopt.
std::optional<double> osc_number(const OscMessage& m);
// The first argument as text, or nullopt.
std::optional<std::string> osc_text(const OscMessage& m);

}  // namespace tess::console
