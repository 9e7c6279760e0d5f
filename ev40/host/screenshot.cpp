/*
 * Encodes an LCD frame as an 8-bit grey PNG, to a file or to memory, and reads a PNG back as grey
 * pixels, through libpng's simplified API. Both writers take the same path: the frame's levels
 * become one grey byte each, a png_image describes them, and libpng encodes the two together.
 * Failures put their reason in `error`.
 */
#include "host/screenshot.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "board/input_file.h"

namespace ev40::host {

// Tests the path by really opening it for writing, so the system's own permission rules decide.
bool check_screenshot_path(const std::string& path, std::string& error) {
  const std::string what = "--screenshot " + path + ": ";
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare name such as shot.png has an empty parent, the current folder, and needs no test.
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    error = what + "no such folder " + folder.string();
    return false;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Comes before the open, because opening a FIFO for writing would block until a reader appears.
  if (exists && !S_ISREG(st.st_mode)) {
    error = what + board::file_kind(st.st_mode) + ", not a regular file";
    return false;
  }
  // Without O_TRUNC an existing file keeps its contents. With O_EXCL a new file is one this call
  // created, so the unlink below removes nothing else.
  const int fd = exists ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)
                        : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = what + "cannot write: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  if (!exists) ::unlink(path.c_str());
  return true;
}

namespace {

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
  // One byte a pixel, so the writers pass frame.width as the row stride.
  image.format = PNG_FORMAT_GRAY;
  return image;
}

}  // namespace

bool write_screenshot(const std::string& path, const soc::LcdFrame& frame, std::string& error) {
  const std::vector<uint8_t> greys = panel_greys(frame);
  png_image image = grey_image(frame);
  if (!png_image_write_to_file(&image, path.c_str(), 0, greys.data(), frame.width, nullptr)) {
    error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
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
  // The second call leaves the bytes it wrote in `size`.
  png.resize(size);
  return png;
}

std::optional<GreyImage> read_grey_png(const std::string& path, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = "cannot read " + path + ": " + image.message;
    return std::nullopt;
  }
  // Set between the two read calls, this has libpng convert colour to grey. PNG_IMAGE_SIZE depends
  // on it, so it also precedes the resize.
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
