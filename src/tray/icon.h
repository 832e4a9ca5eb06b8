// The status item's icon, drawn in code at the sizes trays ask for: a clock face in the small
// hours. Nothing is read from disk, so the tray looks the same installed or not.
#pragma once

#include <cstdint>
#include <vector>

namespace q9::tray {

// One square image, row by row, each pixel 0xAARRGGBB (not premultiplied).
struct Image {
  int size = 0;
  std::vector<std::uint32_t> pixels;
};

// The sizes drawn: the common panel heights and their doubles for dense screens.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 44, 48, 64};

Image DrawIcon(int size);
std::vector<Image> DrawIcons();

}  // namespace q9::tray
