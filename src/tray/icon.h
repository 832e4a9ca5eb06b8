// The status item's icon, drawn in code at the sizes trays ask for: a clock face in the small
// hours. Nothing is read from disk, so the tray looks the same installed or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace q9::tray {

// One square image, row by row, each pixel 0xAARRGGBB (not premultiplied).
struct Image {
  int size = 0;
  std::vector<std::uint32_t> pixels;
};

// The sizes drawn: the common panel heights and their doubles for dense screens.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 44, 48, 64};

// The clock face; `paused`: grey, with the bars of a pause instead of the hands.
Image DrawIcon(int size, bool paused = false);
std::vector<Image> DrawIcons(bool paused = false);

// The image as a PNG file (8-bit RGBA, not interlaced).
std::string EncodePNG(const Image& image);

// The icon notifications name: "q9" when the icon theme holds an icon of that name (the package
// installs one), else the absolute path of a PNG of the drawn icon, written into data_dir when it
// is not there yet. Fails only when that file cannot be written.
Result<std::string> NotificationIcon(const std::string& data_dir);

}  // namespace q9::tray
