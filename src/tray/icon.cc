#include "tray/icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace q9::tray {
namespace {

// Distance from p to the segment a–b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

Image DrawIcon(int size) {
  // A deep night-blue dial with white hands at ten past two: readable on light and dark panels
  // alike, since trays here do not tint icons the way a template image is tinted.
  constexpr std::uint32_t kDial = 0x2C3A8C;
  constexpr std::uint32_t kHands = 0xFFFFFF;
  constexpr int kSub = 4;  // 4 × 4 samples per pixel for smooth edges

  const double s = size;
  const double c = s / 2;
  const double radius = s * 0.47;
  const double rim = std::max(s * 0.06, 1.0);
  const double hand = std::max(s * 0.05, 0.8);
  const double hour_angle = 2.0 / 12 * 2 * std::numbers::pi + 10.0 / 60 * std::numbers::pi / 6;
  const double minute_angle = 10.0 / 60 * 2 * std::numbers::pi;
  const double hx = c + std::sin(hour_angle) * s * 0.22, hy = c - std::cos(hour_angle) * s * 0.22;
  const double mx = c + std::sin(minute_angle) * s * 0.33,
               my = c - std::cos(minute_angle) * s * 0.33;

  Image img{size, std::vector<std::uint32_t>(static_cast<size_t>(size) * size)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int dial = 0, white = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
          const double r = std::hypot(px - c, py - c);
          if (r > radius) continue;
          const bool on_hand = SegmentDistance(px, py, c, c, hx, hy) <= hand ||
                               SegmentDistance(px, py, c, c, mx, my) <= hand * 0.8 ||
                               r <= hand * 1.3 || r >= radius - rim;
          (on_hand ? white : dial) += 1;
        }
      }
      const int covered = dial + white;
      if (covered == 0) continue;
      auto channel = [&](int shift) {
        const int a = (kDial >> shift) & 0xFF, b = (kHands >> shift) & 0xFF;
        return static_cast<std::uint32_t>((a * dial + b * white) / covered);
      };
      const std::uint32_t alpha = static_cast<std::uint32_t>(255 * covered / (kSub * kSub));
      img.pixels[static_cast<size_t>(y) * size + x] =
          (alpha << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
    }
  }
  return img;
}

std::vector<Image> DrawIcons() {
  std::vector<Image> out;
  for (int size : kIconSizes) out.push_back(DrawIcon(size));
  return out;
}

}  // namespace q9::tray
