/*
 * Turns OSC messages into bytes and back, keeping no state between calls. Encoding appends padded
 * pieces one after another. Decoding starts at osc_decode_packet, where decode_into recurses
 * through bundles and hands each plain message to _osc_dec, which walks a Reader over the bytes. A
 * failed read travels up as nullopt or false, so no half-read message gets out.
 */
#include "console/osc.h"

#include <bit>
#include <cstring>

#include "backends/text_util.h"

namespace tess::console {
namespace {

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Pads by the length of the whole buffer. That suits the last piece only because everything before
// it already ends on a multiple of 4.
void pad4(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

// A reader over one packet; every read checks the bytes are there first.
struct Reader {
  // A view, not a copy, so the packet must outlive the reader. pos never passes b.size(), which
  // keeps left() from wrapping round.
  std::string_view b;
  size_t pos = 0;

  size_t left() const { return b.size() - pos; }
  std::optional<uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    // Read as unsigned: a signed char of 0xff would widen to 0xffffffff and spoil the other bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
    pos += 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
  // A zero-terminated text and its padding; nullopt without the zero byte.
  std::optional<std::string> str() {
    const size_t end = b.find('\0', pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out = backends::ascii_only(std::string(b.substr(pos, end - pos)));
    // The next multiple of 4 above the zero byte: "ab" from 0 ends at 2 and gives 4, "abcd" ends
    // at 4 and gives 8.
    const size_t next = (end + 4) & ~size_t(3);
    pos = next > b.size() ? b.size() : next;
    return out;
  }
  bool skip(size_t n) {
    if (left() < n) return false;
    pos += n;
    return true;
  }
};

bool decode_into(std::string_view bytes, int depth, std::vector<OscMessage>& out) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("#bundle\0", 8)) {
    // The outermost bundle has depth 0, so eight levels pass and a ninth is refused.
    if (depth >= OSC_BUNDLE_DEPTH_MAX) return false;
    Reader r{bytes, 8};
    if (!r.skip(8)) return false;  // time tag: consoles want "now"
    while (r.left() > 0) {
      const auto size = r.u32();
      // A size of 0 gets past this check but fails in the recursion, since an empty message has no
      // zero byte.
      if (!size || *size % 4 || *size > r.left()) return false;
      if (!decode_into(bytes.substr(r.pos, *size), depth + 1, out)) return false;
      r.pos += *size;
    }
    return true;
  }
  auto m = _osc_dec(bytes);
  if (!m) return false;
  out.push_back(std::move(*m));
  return true;
}

}  // namespace

std::string _osc_str(std::string_view text) {
  std::string out(text);
  out.push_back('\0');
  pad4(out);
  return out;
}

std::string _osc_enc(std::string_view address, const std::vector<OscArg>& args) {
  std::string tags = ",";
  // The letters follow the order of the alternatives in OscArg; both must change together.
  for (const OscArg& a : args) tags.push_back("ifsb"[a.index()]);
  std::string out = _osc_str(address) + _osc_str(tags);
  for (const OscArg& a : args) {
    if (const auto* i = std::get_if<int32_t>(&a)) {
      put_u32(out, static_cast<uint32_t>(*i));
    } else if (const auto* f = std::get_if<float>(&a)) {
      put_u32(out, std::bit_cast<uint32_t>(*f));
    } else if (const auto* s = std::get_if<std::string>(&a)) {
      out += _osc_str(*s);
    } else {
      const std::string& blob = std::get<OscBlob>(a).bytes;
      put_u32(out, static_cast<uint32_t>(blob.size()));
      out += blob;
      pad4(out);
    }
  }
  return out;
}

std::string _osc_enc(const OscMessage& msg) {
  return _osc_enc(msg.address, msg.args);
}

std::optional<OscMessage> _osc_dec(std::string_view bytes) {
  if (bytes.size() > OSC_PACKET_MAX) return std::nullopt;
  Reader r{bytes};
  OscMessage m;
  auto address = r.str();
  if (!address) return std::nullopt;
  m.address = std::move(*address);
  // An address followed by nothing, or by something other than a comma, gives a message without
  // arguments instead of a refusal.
  if (r.left() == 0 || bytes[r.pos] != ',') return m;
  auto tags = r.str();
  if (!tags) return std::nullopt;
  for (size_t t = 1; t < tags->size(); ++t) {
    switch ((*tags)[t]) {
      case 'i': {
        auto v = r.u32();
        if (!v) return std::nullopt;
        m.args.emplace_back(static_cast<int32_t>(*v));
        break;
      }
      case 'f': {
        auto v = r.u32();
        if (!v) return std::nullopt;
        m.args.emplace_back(std::bit_cast<float>(*v));
        break;
      }
      case 's':
      case 'S': {
        auto s = r.str();
        if (!s) return std::nullopt;
        m.args.emplace_back(std::move(*s));
        break;
      }
      case 'b': {
        auto n = r.u32();
        // The length is compared before anything is added to it, so 0xfffffffc cannot overflow the
        // position.
        if (!n || *n > r.left()) return std::nullopt;
        OscBlob blob{std::string(bytes.substr(r.pos, *n))};
        r.pos += *n;
        // Padding after the blob: 5 bytes need 3 more, 8 need none. If it is cut short, the reader
        // goes to the end and a later tag that needs bytes fails.
        if (!r.skip((4 - *n % 4) % 4)) r.pos = bytes.size();
        m.args.emplace_back(std::move(blob));
        break;
      }
      // 64-bit values are no argument a console sends us, but they must be stepped over
      // or every argument after them would be read from the wrong place.
      case 'h':
      case 't':
      case 'd':
        if (!r.skip(8)) return std::nullopt;
        break;
      case 'c':
      case 'r':
      case 'm':
        if (!r.skip(4)) return std::nullopt;
        break;
      default:  // T, F, N, I and anything unknown carry no bytes
        break;
    }
  }
  return m;
}

std::optional<std::vector<OscMessage>> osc_decode_packet(std::string_view bytes) {
  if (bytes.size() > OSC_PACKET_MAX) return std::nullopt;
  std::vector<OscMessage> out;
  if (!decode_into(bytes, 0, out)) return std::nullopt;
  return out;
}

std::string osc_encode_bundle(const std::vector<OscMessage>& msgs) {
  // The explicit length keeps the zero byte, at which a plain literal would stop.
  std::string out("#bundle\0", 8);
  put_u32(out, 0);
  put_u32(out, 1);
  for (const OscMessage& m : msgs) {
    const std::string e = _osc_enc(m);
    // An encoded message is a multiple of 4 long, so the element needs no padding and meets the
    // size check in decode_into.
    put_u32(out, static_cast<uint32_t>(e.size()));
    out += e;
  }
  return out;
}

std::optional<double> osc_number(const OscMessage& m) {
  if (m.args.empty()) return std::nullopt;
  if (const auto* i = std::get_if<int32_t>(&m.args[0])) return *i;
  if (const auto* f = std::get_if<float>(&m.args[0])) return *f;
  return std::nullopt;
}

std::optional<std::string> osc_text(const OscMessage& m) {
  if (m.args.empty()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&m.args[0])) return *s;
  return std::nullopt;
}

}  // namespace tess::console
