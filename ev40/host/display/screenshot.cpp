/*
 * Turns a frame of panel levels into a grey PNG, in memory or on disk, and reads grey pictures
 * back. On the way out the levels become grey bytes, libpng's simplified API encodes them, and
 * write_png passes on the finished bytes, so the target path is not written until encoding has
 * succeeded. On the way in the file size is bounded before the bytes are decoded, and the pixel
 * count before the pixel buffer is allocated.
 */
#include "host/display/screenshot.h"

#include <png.h>

#include <cstring>

#include "files/input_file.h"
#include "files/output_file.h"

namespace ev40::host {

bool check_screenshot_path(const std::string& path, std::string& error) {
  std::string why;
  if (files::check_output_file(path, why)) return true;
  error = "--screenshot " + path + ": " + why;
  return false;
}

namespace {

// Golden screens and the like are the panel's size; these bound what a stray file may cost.
constexpr uint64_t kMaxGreyPngBytes = 16u << 20;
// Exactly 4096 x 4096 pixels still passes, since the test is for more than this.
constexpr uint64_t kMaxGreyPngPixels = uint64_t{1} << 24;

std::vector<uint8_t> panel_greys(const soc::LcdFrame& frame) {
  std::vector<uint8_t> greys(frame.levels.size());
  for (size_t i = 0; i < greys.size(); ++i) greys[i] = panel_grey(frame.levels[i]);
  return greys;
}

png_image grey_image(const soc::LcdFrame& frame) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_GRAY;
  return image;
}

}  // namespace

// An empty vector is the encoder's failure sign; error is already filled by then and nothing is
// written.
bool write_screenshot(const std::string& path, const soc::LcdFrame& frame, std::string& error) {
  const std::vector<uint8_t> png = encode_screenshot(frame, error);
  return !png.empty() && write_png(path, png, error);
}

bool write_png(const std::string& path, const std::vector<uint8_t>& png, std::string& error) {
  std::string why;
  if (files::write_output_file(path, {reinterpret_cast<const char*>(png.data()), png.size()}, why)) return true;
  error = path + ": " + why;
  return false;
}

std::vector<uint8_t> encode_screenshot(const soc::LcdFrame& frame, std::string& error) {
  const std::vector<uint8_t> greys = panel_greys(frame);
  png_image image = grey_image(frame);
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, greys.data(), frame.width, nullptr)) {
    error = std::string("cannot encode the screenshot: ") + image.message;
    png_image_free(&image);
    return {};
  }
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, greys.data(), frame.width, nullptr)) {
    error = std::string("cannot encode the screenshot: ") + image.message;
    png_image_free(&image);
    return {};
  }
  // size went in as the buffer's capacity and came back as the bytes written, so any surplus is
  // cut off here.
  png.resize(size);
  return png;
}

std::optional<GreyImage> read_grey_png(const std::string& path, std::string& error) {
  std::string bytes, why;
  if (!files::read_input_file(path, kMaxGreyPngBytes, bytes, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    error = "cannot read " + path + ": " + image.message;
    return std::nullopt;
  }
  // The product is taken in 64 bits, as that of two 32-bit sides could wrap to a small number.
  if (uint64_t{image.width} * image.height > kMaxGreyPngPixels) {
    error = path + ": too large a PNG (" + std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels)";
    png_image_free(&image);
    return std::nullopt;
  }
  // PNG_IMAGE_SIZE depends on the format, so it is set first. The new buffer is zero and no
  // background is given, so transparent pixels are composited over black.
  image.format = PNG_FORMAT_GRAY;
  GreyImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    error = "cannot read " + path + ": " + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace ev40::host
