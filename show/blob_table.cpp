/*
 * Turns binary data into base64 text filed under a hash of its content, and turns such text back
 * into bytes. BlobTable::add stores equal content once and returns its reference. resolve_photo
 * takes either a reference or the base64 text itself, and decodes it within a size limit.
 */
#include "show/blob_table.h"

#include <array>
#include <nlohmann/json.hpp>

#include "http/crypto.h"

namespace tess::show {

// SHA-1 is 20 bytes, so the hex text has 40 characters, the length resolve_photo tests for.
std::string blob_ref(const std::string& bytes) {
  return http::hex(http::sha1(bytes));
}

std::string BlobTable::add(const std::string& bytes) {
  std::string ref = blob_ref(bytes);
  if (!table_.contains(ref)) table_[ref] = http::base64(bytes);
  return ref;
}

std::optional<std::string> base64_decode(const std::string& text) {
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Padding only in the last group, and at most two.
  const size_t n = text.size();
  // The length is a multiple of 4 and not zero here, so n - 2 is in range.
  const size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
  std::string out(n / 4 * 3, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const size_t whole = pad ? n - 4 : n;
  // Whole groups decoded with one test per group: any character outside the alphabet
  // (a padding sign included) gives a negative entry.
  for (size_t i = 0; i < whole; i += 4, o += 3) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    // Four 6-bit values make 24 bits, or three bytes: "TWFu" is 19, 22, 5, 46 and decodes to
    // "Man".
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (pad) {
    const int a = table[in[n - 4]], b = table[in[n - 3]];
    // With two padding signs the group holds one byte ("TQ==" is "M"), with one it holds two
    // ("TWE=" is "Ma").
    const int c = pad == 2 ? 0 : table[in[n - 2]];
    if ((a | b | c) < 0) return std::nullopt;
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
    out.resize(out.size() - pad);
  }
  return out;
}

std::optional<std::string> resolve_photo(const Json& value, const Json& blobs, size_t max) {
  if (!value.is_string()) return std::nullopt;
  const std::string* text = &value.get_ref<const std::string&>();
  // Base64 text can also be 40 long, so a value not found in blobs is decoded as it stands.
  if (text->size() == 40 && blobs.is_object()) {
    auto it = blobs.find(*text);
    if (it != blobs.end()) {
      if (!it->is_string()) return std::nullopt;
      text = &it->get_ref<const std::string&>();
    }
  }
  // Checked before decoding, so a huge value is never expanded.
  if (text->size() / 4 * 3 > max + 2) return std::nullopt;
  auto bytes = base64_decode(*text);
  // The test above allows two extra bytes for padding; this one applies the exact limit. With max
  // 1, "TQ==" passes both.
  if (!bytes || bytes->size() > max) return std::nullopt;
  return bytes;
}

}  // namespace tess::show
