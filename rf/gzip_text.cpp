/*
 * Packs and unpacks whole buffers in memory with zlib, passing the output through a 64 KiB stack
 * buffer into a growing string.
 */
#include "rf/gzip_text.h"

#include <zlib.h>

#include <stdexcept>

namespace tess::rf {

// Fewer than 18 bytes cannot hold the ten-byte gzip header and eight-byte trailer.
std::optional<std::string> gunzip(std::string_view bytes, size_t limit) {
  // zlib's gz* file API passes non-gzip input through untouched; check the magic ourselves.
  if (bytes.size() < 18 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
    return std::nullopt;
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib expect the gzip wrapper and check its CRC.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Overrides even Z_STREAM_END, so a stream that finishes above the limit is refused too. The
    // string can pass the limit by one buffer at most before this stops it.
    if (out.size() > limit) rc = Z_MEM_ERROR;
    // Input used up without the end of the stream: the file was cut short.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_DATA_ERROR;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string gzip(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  // With Z_FINISH, any result short of Z_STREAM_END means the buffer filled up, so the loop
  // empties it and calls again.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("deflate failed");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

}  // namespace tess::rf
