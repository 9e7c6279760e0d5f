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

bool check_screenshot_path(const std::string& path, std::string& error) {
  const std::string what = "--screenshot " + path + ": ";
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    error = what + "no such folder " + folder.string();
    return false;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    error = what + board::file_kind(st.st_mode) + ", not a regular file";
    return false;
  }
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

bool write_screenshot(const std::string& path, const soc::LcdFrame& frame, std::string& error) {
  std::vector<uint8_t> greys(frame.levels.size());
  for (size_t i = 0; i < greys.size(); ++i) greys[i] = panel_grey(frame.levels[i]);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, path.c_str(), 0, greys.data(), frame.width, nullptr)) {
    error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

std::optional<GreyImage> read_grey_png(const std::string& path, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = "cannot read " + path + ": " + image.message;
    return std::nullopt;
  }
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
