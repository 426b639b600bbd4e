// The application icon, drawn once at first use: three fanned cards on a dark tile,
// the middle one carrying a head-and-shoulders outline (the favicon's drawing, in pixels).
#include <algorithm>
#include <array>
#include <cmath>

#include "http/png.h"

namespace tess::http {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb BG{0x0d, 0x12, 0x17}, OUTER{0x19, 0x1e, 0x23}, MIDDLE{0x20, 0x25, 0x2a}, AMBER{0xf5, 0xb3, 0x01},
    INK{0xee, 0xf2, 0xf7};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Signed distance to a rounded box of half size (hx, hy) and corner radius r.
double rounded_box(double x, double y, double hx, double hy, double r) {
  double qx = std::fabs(x) - hx + r, qy = std::fabs(y) - hy + r;
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - r;
}

struct Card {
  double angle_deg;
  Rgb fill;
  double outline_alpha;
  double stroke;
};

// Colour of one sample point in icon units (0..64 square, like the favicon's view box).
Rgb sample(double x, double y) {
  Rgb c = BG;
  const Card cards[] = {{-16, OUTER, 0.5, 1.6}, {16, OUTER, 0.5, 1.6}, {0, MIDDLE, 1.0, 2.2}};
  for (const Card& card : cards) {
    // Cards turn about a point below the tile so they fan out at the top.
    const double px = 32, py = 58, a = card.angle_deg * M_PI / 180;
    double dx = x - px, dy = y - py;
    double lx = dx * std::cos(-a) - dy * std::sin(-a), ly = dx * std::sin(-a) + dy * std::cos(-a);
    double cx = lx, cy = ly + 26;  // card centre 26 units above the pivot
    double d = rounded_box(cx, cy, 11, 17, 3.5);
    if (d > 0) continue;
    c = d > -card.stroke ? mix(card.fill, AMBER, card.outline_alpha) : card.fill;
    if (card.angle_deg == 0) {
      double head = std::fabs(std::hypot(cx, cy + 5) - 4.2);
      double shoulders = std::fabs(std::hypot(cx / 1.25, cy - 9) - 6.5);
      if (head < 0.9 || (shoulders < 0.9 && cy < 8.5)) c = INK;
    }
  }
  return c;
}

std::string draw_icon() {
  const int side = 180, ss = 4;
  std::vector<unsigned char> px(static_cast<size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      Rgb acc{0, 0, 0};
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          Rgb s = sample((x + (sx + 0.5) / ss) * 64.0 / side, (y + (sy + 0.5) / ss) * 64.0 / side);
          acc = {acc.r + s.r, acc.g + s.g, acc.b + s.b};
        }
      }
      size_t i = (static_cast<size_t>(y) * side + x) * 3;
      px[i] = static_cast<unsigned char>(std::lround(acc.r / (ss * ss)));
      px[i + 1] = static_cast<unsigned char>(std::lround(acc.g / (ss * ss)));
      px[i + 2] = static_cast<unsigned char>(std::lround(acc.b / (ss * ss)));
    }
  }
  return _png_rgb(px, side, side);
}

}  // namespace

const std::string& app_icon_png() {
  static const std::string icon = draw_icon();
  return icon;
}

}  // namespace tess::http
