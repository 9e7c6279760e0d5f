#include "host/picture.h"

#include <cairo.h>
#include <fcntl.h>
#include <librsvg/rsvg.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace ev40::host {
namespace {

// A PNG larger than this many pixels is refused rather than decoded (4 bytes each).
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 26;
// Cairo's own limit on a surface's side.
constexpr uint32_t kMaxPngSide = 32767;

struct CairoDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using Context = std::unique_ptr<cairo_t, CairoDeleter>;

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

// The area of the 320 x 240 screen that a picture of w x h fills: as large as fits with its
// aspect ratio kept, centred.
struct Area {
  double x, y, width, height;
};
Area fit(double w, double h) {
  const double scale = std::min(kPictureWidth / w, kPictureHeight / h);
  const double fw = std::min<double>(kPictureWidth, w * scale);
  const double fh = std::min<double>(kPictureHeight, h * scale);
  return {(kPictureWidth - fw) / 2, (kPictureHeight - fh) / 2, fw, fh};
}
// The same in whole pixels, for bitmaps: their edges stay sharp.
Area fit_whole_pixels(double w, double h) {
  const Area a = fit(w, h);
  const double fw = std::max(1.0, std::round(a.width)), fh = std::max(1.0, std::round(a.height));
  return {std::floor((kPictureWidth - fw) / 2), std::floor((kPictureHeight - fh) / 2), fw, fh};
}

// A library's message as one line: its line breaks and runs of white space made one space.
std::string one_line(const char* message) {
  std::string line;
  for (const char* c = message; *c; ++c) {
    const bool space = std::strchr(" \t\r\n", *c) != nullptr;
    if (!space)
      line += *c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": cannot read";
    return false;
  }
  return true;
}

bool is_png(const std::vector<uint8_t>& bytes) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= 8 && std::equal(kSignature, kSignature + 8, bytes.begin());
}

// An SVG file starts with markup (after an optional byte-order mark and white space), or is
// gzip-compressed (.svgz); librsvg decides the rest.
bool looks_like_svg(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return true;
  size_t i = bytes.size() >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf ? 3 : 0;
  while (i < bytes.size() && std::strchr(" \t\r\n", bytes[i]) && bytes[i]) ++i;
  return i < bytes.size() && bytes[i] == '<';
}

bool draw_png(const std::vector<uint8_t>& bytes, cairo_t* cr, std::string& why) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) {
    why = "out of memory";
    return false;
  }
  spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
  spng_set_chunk_limits(ctx.get(), 1u << 24, 1u << 26);
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr;
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) {
    why = std::string("not a valid PNG: ") + spng_strerror(e);
    return false;
  }
  if (uint64_t{ihdr.width} * ihdr.height > kMaxPngPixels) {
    why = "too large a PNG (" + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
          " pixels)";
    return false;
  }
  size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
    why = std::string("not a valid PNG: ") + spng_strerror(e);
    return false;
  }
  std::vector<uint8_t> rgba(size);
  if (int e = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    why = std::string("corrupt PNG: ") + spng_strerror(e);
    return false;
  }

  // Into a cairo surface (premultiplied alpha, native-endian ARGB words) to be scaled by cairo.
  const int w = static_cast<int>(ihdr.width), h = static_cast<int>(ihdr.height);
  Surface source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) {
    why = std::string("cannot hold the PNG: ") + cairo_status_to_string(cairo_surface_status(source.get()));
    return false;
  }
  cairo_surface_flush(source.get());
  uint8_t* data = cairo_image_surface_get_data(source.get());
  const int stride = cairo_image_surface_get_stride(source.get());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    const uint8_t* p = rgba.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, p += 4) {
      const uint32_t a = p[3];
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(source.get());

  const Area area = fit_whole_pixels(w, h);
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_clip(cr);
  cairo_translate(cr, area.x, area.y);
  cairo_scale(cr, area.width / w, area.height / h);
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no fading at the edges
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

bool draw_svg(const std::string& path, cairo_t* cr, std::string& why) {
  GError* raw_error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectDeleter> handle(rsvg_handle_new_from_file(path.c_str(), &raw_error));
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!handle) {
    why = std::string("not a valid SVG: ") + (error ? one_line(error->message) : "unreadable");
    return false;
  }
  // Its size from width and height, else the shape of its viewBox, else the whole screen.
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h) || !(w > 0 && h > 0)) {
    gboolean has_width, has_height, has_viewbox;
    RsvgLength width, height;
    RsvgRectangle viewbox;
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &width, &has_height, &height,
                                         &has_viewbox, &viewbox);
    w = has_viewbox ? viewbox.width : 0;
    h = has_viewbox ? viewbox.height : 0;
  }
  const Area area = w > 0 && h > 0 ? fit(w, h) : Area{0, 0, kPictureWidth, kPictureHeight};
  const RsvgRectangle viewport{area.x, area.y, area.width, area.height};
  raw_error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &raw_error);
  error.reset(raw_error);
  if (!drawn) {
    why = std::string("cannot draw the SVG: ") + (error ? one_line(error->message) : "unknown error");
    return false;
  }
  return true;
}

// Floyd-Steinberg over the opaque canvas. Integer arithmetic throughout, so that the same
// picture gives the same bytes on every host and build: greys are held in 1/4096 of a grey step
// (0..255 x 4096), and each error is shared 7/16 right, 3/16 down-left, 5/16 down and the
// remainder down-right, so that none of it is lost to rounding.
GreyLevels dither(cairo_surface_t* canvas) {
  cairo_surface_flush(canvas);
  const uint8_t* data = cairo_image_surface_get_data(canvas);
  const int stride = cairo_image_surface_get_stride(canvas);
  constexpr int64_t kStep = 17 * 4096;  // one of the 16 levels
  GreyLevels out;
  std::vector<int64_t> here(kPictureWidth + 2), below(kPictureWidth + 2);  // errors, x + 1
  for (int y = 0; y < kPictureHeight; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < kPictureWidth; ++x) {
      const uint32_t p = row[x];
      const int64_t luma = 77 * ((p >> 16) & 0xff) + 150 * ((p >> 8) & 0xff) + 29 * (p & 0xff);
      const int64_t grey = luma * 16 + here[x + 1];  // luma is grey x 256
      const int64_t level = grey <= 0 ? 0 : std::min<int64_t>(15, (grey + kStep / 2) / kStep);
      out.index[static_cast<size_t>(y) * kPictureWidth + x] = static_cast<uint8_t>(level);
      const int64_t e = grey - level * kStep;
      const int64_t right = e * 7 / 16, down_left = e * 3 / 16, down = e * 5 / 16;
      here[x + 2] += right;
      below[x] += down_left;
      below[x + 1] += down;
      below[x + 2] += e - right - down_left - down;
    }
    std::swap(here, below);
    std::fill(below.begin(), below.end(), 0);
  }
  return out;
}

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xffff);
  put16(b, at + 2, v >> 16);
}

// `bytes` to `path` through a temporary file beside it, renamed over `path` when complete.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const mode_t mask = ::umask(0);  // mkstemp makes the file private; give it the usual mode
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (done < bytes.size() || !closed) {
    error = "cannot write " + path + ": " + std::strerror(done < bytes.size() ? write_errno : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool read_picture(const std::string& in, GreyLevels& out, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!read_file(in, bytes, error)) return false;
  const bool png = is_png(bytes);
  if (!png && !looks_like_svg(bytes)) {
    error = in + ": " + (bytes.empty() ? "empty file" : "not a PNG or SVG picture");
    return false;
  }

  Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPictureWidth, kPictureHeight));
  Context cr(cairo_create(canvas.get()));
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  std::string why;
  if (!(png ? draw_png(bytes, cr.get(), why) : draw_svg(in, cr.get(), why))) {
    error = in + ": " + why;
    return false;
  }
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    error = in + ": cannot draw: " + cairo_status_to_string(cairo_status(cr.get()));
    return false;
  }
  out = dither(canvas.get());
  return true;
}

std::vector<uint8_t> wallpaper_bmp(const GreyLevels& levels) {
  std::vector<uint8_t> b(kWallpaperFileSize);
  // File header.
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, kWallpaperFileSize);
  put32(b, 10, kWallpaperDataOffset);
  // Info header: bottom-up (positive height), 4 bits per pixel, not compressed, 72 dpi,
  // 16 colours in the palette.
  put32(b, 14, 40);
  put32(b, 18, kPictureWidth);
  put32(b, 22, kPictureHeight);
  put16(b, 26, 1);
  put16(b, 28, 4);
  put32(b, 30, 0);
  put32(b, 34, kWallpaperDataSize);
  put32(b, 38, 2835);
  put32(b, 42, 2835);
  put32(b, 46, 16);
  put32(b, 50, 16);
  // Palette: blue, green, red, 0; index i is grey 17 i.
  for (uint32_t i = 0; i < 16; ++i) put32(b, 54 + 4 * i, 0x111111u * i);
  // Pixels: the bottom screen line first.
  for (int row = 0; row < kPictureHeight; ++row) {
    const int y = kPictureHeight - 1 - row;
    uint8_t* dst = &b[kWallpaperDataOffset + static_cast<size_t>(row) * (kPictureWidth / 2)];
    for (int x = 0; x < kPictureWidth; x += 2)
      dst[x / 2] = static_cast<uint8_t>(levels.at(x, y) << 4 | levels.at(x + 1, y));
  }
  return b;
}

bool convert_picture(const std::string& in, const std::string& out, std::string& error) {
  GreyLevels levels;
  return read_picture(in, levels, error) && write_whole(out, wallpaper_bmp(levels), error);
}

}  // namespace ev40::host
