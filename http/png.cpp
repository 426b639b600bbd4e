/*
 * Builds PNG files in memory and draws QR codes with them. One encoder prefixes each pixel row
 * with a filter byte, deflates the rows and frames the result in chunks; the gray, RGB and QR
 * functions all feed it.
 */
#include "http/png.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace tess::http {
namespace {

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the CRC covers the type and the data, so those two are
// joined before it is computed.
void chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string png(const std::vector<unsigned char>& pixels, int width, int height, int channels, int color_type) {
  const size_t row = static_cast<size_t>(width) * channels;
  if (width <= 0 || height <= 0 || pixels.size() != row * height) throw std::invalid_argument("png: bad size");
  std::string raw;
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(pixels.data() + y * row), row);
  }
  uLongf cap = compressBound(raw.size());
  std::string packed(cap, '\0');
  // cap goes in as the buffer's size and comes back as the compressed length, which the resize
  // below needs.
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                9) != Z_OK)
    throw std::runtime_error("png: deflate failed");
  packed.resize(cap);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<uint32_t>(width));
  put_u32(ihdr, static_cast<uint32_t>(height));
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string("\0\0\0", 3);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace

std::string _png_gray(const std::vector<unsigned char>& pixels, int width, int height) {
  return png(pixels, width, height, 1, 0);
}

std::string _png_rgb(const std::vector<unsigned char>& pixels, int width, int height) {
  return png(pixels, width, height, 3, 2);
}

std::optional<std::string> _qr_png(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  // The encoder reads a C string and would stop at an embedded NUL, giving a code for a shortened
  // text.
  if (!code || text.find('\0') != std::string::npos) return std::nullopt;
  const int quiet = 2, scale = 8;
  const int modules = code->width + 2 * quiet;
  // A 21-module code gives 21 + 4 = 25 modules and a side of 200 pixels; its first module covers
  // pixels 16 to 23.
  const int side = modules * scale;
  std::vector<unsigned char> px(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 is set for a dark module; light ones stay at 255.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          px[static_cast<size_t>((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx] = 0;
    }
  }
  return _png_gray(px, side, side);
}

}  // namespace tess::http
