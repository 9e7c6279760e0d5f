// The picture converter behind `ev40 picture IN OUT.bmp`: a PNG or SVG picture becomes a
// wallpaper image the firmware shows with lcd_putWallpaper.
//
// The picture is drawn to fit 320 x 240 (aspect ratio kept, centred, the rest white), over
// white where it is transparent, turned into grey (Rec. 601 luma) and reduced to 16 grey
// levels with Floyd-Steinberg error diffusion. Out comes a complete 4-bit Windows BMP that any
// viewer opens: a 14-byte file header, a 40-byte info header, a palette of 16 greys (index 0
// black .. 15 white, 17 apart), then 240 rows of 160 bytes, bottom row first, the left pixel of
// each pair in the high nibble. That is the layout lcd_putWallpaper reads: the pixel data at
// the offset in bytes 10..13 (118), each stored index v shown at grey level 15 - v.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ev40::host {

constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 240;
constexpr uint32_t kWallpaperDataOffset = 14 + 40 + 16 * 4;                         // 118
constexpr uint32_t kWallpaperDataSize = kPictureWidth / 2 * kPictureHeight;          // 38400
constexpr uint32_t kWallpaperFileSize = kWallpaperDataOffset + kWallpaperDataSize;  // 38518

// Palette indices (0 black .. 15 white), row by row from the top left of the screen.
struct GreyLevels {
  std::vector<uint8_t> index = std::vector<uint8_t>(kPictureWidth * kPictureHeight);
  uint8_t at(int x, int y) const { return index[static_cast<size_t>(y) * kPictureWidth + x]; }
};

// The picture in the file at `in`, fitted and dithered; false and one line in `error` (naming
// the file and what is wrong with it) when it is missing, not a regular file, neither PNG nor
// SVG, or cannot be decoded.
bool read_picture(const std::string& in, GreyLevels& out, std::string& error);

// The BMP file of `levels`, byte for byte.
std::vector<uint8_t> wallpaper_bmp(const GreyLevels& levels);

// read_picture, then the BMP written to `out` through a temporary file in the same folder that
// replaces `out` only when complete: on any failure `out` is as it was.
bool convert_picture(const std::string& in, const std::string& out, std::string& error);

}  // namespace ev40::host
