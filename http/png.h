// Our own PNG writer (over zlib) and the QR image built on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tess::http {

// 8-bit greyscale PNG from width × height bytes (0 black, 255 white).
std::string _png_gray(const std::vector<unsigned char>& pixels, int width, int height);
// 8-bit RGB PNG from width × height × 3 bytes.
std::string _png_rgb(const std::vector<unsigned char>& pixels, int width, int height);
// QR code of text (level M, quiet zone 2, 8 × 8 px modules); nullopt when encoding fails.
std::optional<std::string> _qr_png(const std::string& text);

// The built-in 180 × 180 application icon.
const std::string& app_icon_png();

}  // namespace tess::http
