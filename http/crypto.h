// Hashes, Base64, secure random bytes and constant-time comparison (OpenSSL libcrypto).
#pragma once

#include <string>
#include <string_view>

namespace tess::http {

// n bytes from the operating system's secure source; throws when it fails.
std::string secure_random_bytes(size_t n);
std::string base64(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url(std::string_view bytes);
std::string hex(std::string_view bytes);
// Raw 20-byte digest.
std::string sha1(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Equal bytes; time depends only on the lengths, never on where the texts differ.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace tess::http
