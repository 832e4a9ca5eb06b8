#include "tray/icon.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "core/files.h"
#include "platform/linux/xdg.h"

namespace q9::tray {
namespace {

// Distance from p to the segment a–b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

Image DrawIcon(int size, bool paused) {
  // A deep night-blue dial with white hands at ten past two: readable on light and dark panels
  // alike, since trays here do not tint icons the way a template image is tinted. Paused, the
  // dial turns grey and shows the two bars of a pause instead of the hands.
  const std::uint32_t kDial = paused ? 0x6B6B6B : 0x2C3A8C;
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
          const bool on_bar = std::abs(py - c) <= s * 0.2 &&
                              (std::abs(px - (c - s * 0.11)) <= s * 0.065 ||
                               std::abs(px - (c + s * 0.11)) <= s * 0.065);
          const bool on_hand = paused ? on_bar || r >= radius - rim
                                      : SegmentDistance(px, py, c, c, hx, hy) <= hand ||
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

std::vector<Image> DrawIcons(bool paused) {
  std::vector<Image> out;
  for (int size : kIconSizes) out.push_back(DrawIcon(size, paused));
  return out;
}

namespace {

void PutBE32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void PutChunk(std::string& out, const char type[4], const std::string& data) {
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The drawn icon's file name in the data directory, and the size drawn for it (servers scale it
// down to what they show).
constexpr const char* kNotificationIconFile = "q9.png";
constexpr int kNotificationIconSize = 64;

}  // namespace

std::string EncodePNG(const Image& image) {
  std::string raw;
  raw.reserve(static_cast<size_t>(image.size) * (image.size * 4 + 1));
  for (int y = 0; y < image.size; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < image.size; ++x) {
      const std::uint32_t p = image.pixels[static_cast<size_t>(y) * image.size + x];
      raw += static_cast<char>(p >> 16);
      raw += static_cast<char>(p >> 8);
      raw += static_cast<char>(p);
      raw += static_cast<char>(p >> 24);
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), Z_BEST_COMPRESSION);
  packed.resize(packed_size);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBE32(header, static_cast<std::uint32_t>(image.size));
  PutBE32(header, static_cast<std::uint32_t>(image.size));
  header += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter method, no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", "");
  return out;
}

Result<std::string> NotificationIcon(const std::string& data_dir) {
  if (!platform::linux::FindIcon(platform::linux::DataDirs(), "q9", kNotificationIconSize)
           .empty()) {
    return std::string("q9");
  }
  const std::string path = data_dir + "/" + kNotificationIconFile;
  const std::string png = EncodePNG(DrawIcon(kNotificationIconSize));
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream have;
    have << in.rdbuf();
    if (in && have.str() == png) return path;
  }
  // Written aside and renamed, so a notification server reading it never sees half an image.
  if (auto st = WriteFileAtomic(path, png); !st) return Fail(st.error());
  return path;
}

}  // namespace q9::tray
