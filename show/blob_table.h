// The blob table of a show file: photo bytes stored once under the SHA-1 of their bytes,
// shared by the card photos and the scene photos.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::show {

// The blob reference: SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string blob_ref(const std::string& bytes);

// Builds the "blobs" member: add() stores the base64 of the bytes under their reference
// (the first copy kept) and returns the reference.
class BlobTable {
 public:
  std::string add(const std::string& bytes);
  const Json& json() const { return table_; }
  Json take() { return std::move(table_); }

 private:
  Json table_ = Json::object();
};

// Bytes of a photo value read from a show file: a 40-character key of blobs, else the
// value itself as base64. nullopt when it is neither, or decodes to more than max bytes.
std::optional<std::string> resolve_photo(const Json& value, const Json& blobs, size_t max);

// Standard base64 decoding; nullopt on a character outside the alphabet or a bad length.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace tess::show
