#include "show/blob_table.h"

#include <array>

#include <nlohmann/json.hpp>

#include "http/crypto.h"

namespace tess::show {

std::string blob_ref(const std::string& bytes) { return http::hex(http::sha1(bytes)); }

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
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::optional<std::string> resolve_photo(const Json& value, const Json& blobs, size_t max) {
  if (!value.is_string()) return std::nullopt;
  const std::string* text = &value.get_ref<const std::string&>();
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
  if (!bytes || bytes->size() > max) return std::nullopt;
  return bytes;
}

}  // namespace tess::show
