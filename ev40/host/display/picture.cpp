#include "host/display/picture.h"

#include <cairo.h>
#include <fcntl.h>
#include <librsvg/rsvg.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "board/run_files.h"
#include "files/input_file.h"
#include "files/output_file.h"

namespace ev40::host {
namespace {

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A picture file larger than this is refused from its size, before it is read.
constexpr uint64_t kMaxPictureBytes = 64u << 20;
// A PNG larger than this many pixels is refused rather than decoded (4 bytes each).
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 26;
// The side of the largest source cairo scales well: past it, the filter's reach beyond the
// picture's edge no longer fits cairo's coordinates near 32767 and nothing is drawn. A wider
// or taller PNG is first averaged down by a whole factor.
constexpr int kMaxScaledSide = 16384;
// The SVG renderer's child process: its memory, CPU and wall time.
constexpr rlim_t kRendererMemory = 1ull << 30;
constexpr rlim_t kRendererCpuSeconds = 60;
constexpr int kRendererWallMilliseconds = 60'000;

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

bool is_png(const std::string& bytes) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= 8 && std::memcmp(kSignature, bytes.data(), 8) == 0;
}

// An SVG file starts with markup (after an optional byte-order mark and white space), or is
// gzip-compressed (.svgz); librsvg decides the rest.
bool looks_like_svg(const std::string& bytes) {
  if (bytes.starts_with("\x1f\x8b")) return true;
  size_t i = bytes.starts_with("\xef\xbb\xbf") ? 3 : 0;
  while (i < bytes.size() && std::strchr(" \t\r\n", bytes[i]) && bytes[i]) ++i;
  return i < bytes.size() && bytes[i] == '<';
}

// The PNG's w x h pixels (RGBA) into `source`, each of its pixels the average of a k x k block.
void average_down(const std::vector<uint8_t>& rgba, int w, int h, int k, cairo_surface_t* source) {
  const int sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
  cairo_surface_flush(source);
  uint8_t* data = cairo_image_surface_get_data(source);
  const int stride = cairo_image_surface_get_stride(source);
  std::vector<uint64_t> sums(static_cast<size_t>(sw) * 4);  // premultiplied r, g, b and alpha
  for (int sy = 0; sy < sh; ++sy) {
    std::fill(sums.begin(), sums.end(), 0);
    const int rows = std::min(k, h - sy * k);
    for (int y = sy * k; y < sy * k + rows; ++y) {
      const uint8_t* p = rgba.data() + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < w; ++x, p += 4) {
        const uint32_t a = p[3];
        auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
        uint64_t* sum = &sums[static_cast<size_t>(x / k) * 4];
        sum[0] += pre(p[0]);
        sum[1] += pre(p[1]);
        sum[2] += pre(p[2]);
        sum[3] += a;
      }
    }
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(sy) * stride);
    for (int sx = 0; sx < sw; ++sx) {
      const uint64_t n = static_cast<uint64_t>(rows) * std::min(k, w - sx * k);
      const uint64_t* sum = &sums[static_cast<size_t>(sx) * 4];
      auto average = [n](uint64_t total) { return static_cast<uint32_t>((total + n / 2) / n); };
      row[sx] = average(sum[3]) << 24 | average(sum[0]) << 16 | average(sum[1]) << 8 | average(sum[2]);
    }
  }
  cairo_surface_mark_dirty(source);
}

bool draw_png(const std::string& bytes, cairo_t* cr, std::string& why) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) {
    why = "out of memory";
    return false;
  }
  spng_set_image_limits(ctx.get(), kMaxPngPixels, kMaxPngPixels);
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

  // Into a cairo surface (premultiplied alpha, native-endian ARGB words) to be scaled by cairo,
  // each pixel the average of a k x k block of the PNG's (k = 1 but for very wide or tall ones).
  const int w = static_cast<int>(ihdr.width), h = static_cast<int>(ihdr.height);
  const int k = (std::max(w, h) + kMaxScaledSide - 1) / kMaxScaledSide;
  const int sw = (w + k - 1) / k, sh = (h + k - 1) / k;
  Surface source(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) {
    why = std::string("cannot hold the PNG: ") + cairo_status_to_string(cairo_surface_status(source.get()));
    return false;
  }
  average_down(rgba, w, h, k, source.get());

  const Area area = fit_whole_pixels(w, h);
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_clip(cr);
  cairo_translate(cr, area.x, area.y);
  cairo_scale(cr, area.width / sw, area.height / sh);
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no fading at the edges
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

// `bytes` of the SVG file at `path` (its folder is where its relative references lead).
bool draw_svg(const std::string& bytes, const std::string& path, cairo_t* cr, std::string& why) {
  GError* raw_error = nullptr;
  std::unique_ptr<GInputStream, GObjectDeleter> stream(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  std::unique_ptr<GFile, GObjectDeleter> base(g_file_new_for_path(path.c_str()));
  std::unique_ptr<RsvgHandle, GObjectDeleter> handle(
      rsvg_handle_new_from_stream_sync(stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &raw_error));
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

// librsvg draws what an SVG asks for, and an SVG may ask for much: pictures inside it (data:
// URIs, files beside it) that no pixel limit of ours reaches, a document that includes itself
// until the stack is gone. So it draws in a child process, the renderer, held to limits: memory
// for its life, CPU and wall time for each picture. It hands back the drawn canvas, or why it
// could not draw it. The renderer starts at the first SVG and serves the next ones too, so that
// its start (the fork, the font configuration) is paid once; one that died (a crash, a limit
// reached) is replaced at the next picture.
//
// The requests and answers on its socket: a request is the path and the bytes of the file, each
// as a 64-bit length then the bytes; the answer '+' and the canvas's pixels, or '-' and why, the
// same way.
class Renderer {
 public:
  ~Renderer() { stop(); }

  // `bytes` of the SVG file at `path` drawn over white: `size` bytes of pixels, as a 320 x 240
  // ARGB32 canvas holds them, in `pixels`.
  bool draw(const std::string& bytes, const std::string& path, uint8_t* pixels, size_t size, std::string& why) {
    std::lock_guard lock(mutex_);
    return attempt(bytes, path, pixels, size, why, true);
  }

 private:
  bool attempt(const std::string& bytes, const std::string& path, uint8_t* pixels, size_t size, std::string& why,
               bool may_retry) {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) forget();  // gone since the last picture
    const bool fresh = pid_ < 0;
    if (fresh && !start(why)) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRendererWallMilliseconds);
    std::string answer;
    if (!send_all(block(path) + block(bytes), give_up) || !receive(answer, size, give_up)) {
      const bool timed_out = timed_out_;
      end(why);
      // One that had drawn other pictures may have died of what they left behind (its memory
      // fragmented up to the limit): the picture gets one more try, on a fresh renderer.
      if (!fresh && !timed_out && may_retry) return attempt(bytes, path, pixels, size, why, false);
      return false;
    }
    if (answer[0] == '-') {
      why = answer.substr(1);
      return false;
    }
    if (answer.size() != size + 1) {
      why = "cannot draw the SVG: the renderer's answer is cut short";
      stop();
      return false;
    }
    std::memcpy(pixels, answer.data() + 1, size);
    return true;
  }

  static std::string block(const std::string& bytes) {
    const uint64_t length = bytes.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + bytes;
  }

  bool start(std::string& why) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      why = std::string("cannot draw the SVG: ") + std::strerror(errno);
      return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      why = std::string("cannot draw the SVG: ") + std::strerror(errno);
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    if (child == 0) {
      ::close(ends[0]);
      serve(ends[1]);
    }
    ::close(ends[1]);
    pid_ = child;
    socket_ = ends[0];
    return true;
  }

  // The renderer's side: a picture at a time, until the socket closes.
  [[noreturn]] static void serve(int socket) {
    ::signal(SIGXCPU, SIG_DFL);  // the CPU limit ends the renderer, whatever handler was inherited
    if (!kSanitized) {           // the sanitizers' shadow memory needs the address space
      const rlimit memory{kRendererMemory, kRendererMemory};
      ::setrlimit(RLIMIT_AS, &memory);
    }
    for (;;) {
      std::string path, bytes;
      if (!read_block(socket, path) || !read_block(socket, bytes)) ::_exit(0);
      // Each picture has kRendererCpuSeconds more than the pictures before it took.
      rusage used{};
      ::getrusage(RUSAGE_SELF, &used);
      rlimit cpu{};
      ::getrlimit(RLIMIT_CPU, &cpu);
      const rlim_t seconds = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
      cpu.rlim_cur = std::min(cpu.rlim_max, seconds + kRendererCpuSeconds);
      ::setrlimit(RLIMIT_CPU, &cpu);

      std::string message;
      bool drawn = false;
      Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPictureWidth, kPictureHeight));
      {
        Context cr(cairo_create(canvas.get()));
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        drawn = draw_svg(bytes, path, cr.get(), message);
        if (drawn && cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
          drawn = false;
          message = std::string("cannot draw: ") + cairo_status_to_string(cairo_status(cr.get()));
        }
      }
      cairo_surface_flush(canvas.get());
      const size_t size = static_cast<size_t>(cairo_image_surface_get_stride(canvas.get())) * kPictureHeight;
      const auto* pixels = reinterpret_cast<const char*>(cairo_image_surface_get_data(canvas.get()));
      const std::string reply = drawn ? "+" + block(std::string(pixels, size)) : "-" + block(message);
      for (size_t done = 0; done < reply.size();) {
        const ssize_t n = ::send(socket, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);
        done += static_cast<size_t>(n);
      }
    }
  }

  static bool read_all(int socket, char* into, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::read(socket, into + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static bool read_block(int socket, std::string& out) {
    uint64_t length = 0;
    if (!read_all(socket, reinterpret_cast<char*>(&length), sizeof length) || length > kMaxPictureBytes + 4096)
      return false;
    out.resize(length);
    return read_all(socket, out.data(), length);
  }

  // Waits for the socket until `give_up`; false when the time is up.
  bool wait(short events, std::chrono::steady_clock::time_point give_up) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  bool send_all(const std::string& bytes, std::chrono::steady_clock::time_point give_up) {
    for (size_t done = 0; done < bytes.size();) {
      if (!wait(POLLOUT, give_up)) {
        timed_out_ = true;
        return false;
      }
      const ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The answer: its tag, then what its length says, which is at most `size` bytes of pixels or
  // a line of why.
  bool receive(std::string& answer, size_t size, std::chrono::steady_clock::time_point give_up) {
    auto take = [&](char* into, size_t count) {
      for (size_t done = 0; done < count;) {
        if (!wait(POLLIN, give_up)) {
          timed_out_ = true;
          return false;
        }
        const ssize_t n = ::recv(socket_, into + done, count - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    };
    char tag = 0;
    uint64_t length = 0;
    if (!take(&tag, 1) || !take(reinterpret_cast<char*>(&length), sizeof length)) return false;
    if ((tag != '+' && tag != '-') || length > size + 4096) return false;
    answer.assign(1, tag);
    answer.resize(1 + length);
    return take(answer.data() + 1, length);
  }

  // The renderer did not answer: it is stopped (killed if it is still drawing), and why is said
  // from how it ended.
  bool end(std::string& why) {
    const bool timed_out = timed_out_;
    const int status = stop();
    if (timed_out || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
      why = "cannot draw the SVG: it takes too long";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "cannot draw the SVG: the renderer stopped (" +
            std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status))) +
            "): the document is too large or too deep, or includes itself";
    } else {
      why = "cannot draw the SVG: the renderer's answer is cut short";
    }
    return false;
  }

  // Ends the renderer; how it ended, as waitpid says.
  int stop() {
    int status = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // nothing to lose: between pictures it holds nothing
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    forget();
    return status;
  }
  void forget() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    pid_ = -1;
    timed_out_ = false;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int socket_ = -1;
  bool timed_out_ = false;
};

bool draw_svg_bounded(const std::string& bytes, const std::string& path, cairo_surface_t* canvas, std::string& why) {
  static Renderer renderer;
  cairo_surface_flush(canvas);
  const size_t size = static_cast<size_t>(cairo_image_surface_get_stride(canvas)) * kPictureHeight;
  if (!renderer.draw(bytes, path, cairo_image_surface_get_data(canvas), size, why)) return false;
  cairo_surface_mark_dirty(canvas);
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

}  // namespace

bool read_picture(const std::string& in, GreyLevels& out, std::string& error) {
  std::string bytes, why;
  if (!files::read_input_file(in, kMaxPictureBytes, bytes, why)) {
    error = in + ": " + why;
    return false;
  }
  const bool png = is_png(bytes);
  if (!png && !looks_like_svg(bytes)) {
    error = in + ": " + (bytes.empty() ? "empty file" : "not a PNG or SVG picture");
    return false;
  }

  Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPictureWidth, kPictureHeight));
  Context cr(cairo_create(canvas.get()));
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  if (!(png ? draw_png(bytes, cr.get(), why) : draw_svg_bounded(bytes, in, canvas.get(), why))) {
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
  std::string why;
  if (!files::check_output_file(out, why)) {
    error = out + ": " + why;
    return false;
  }
  if (board::same_file(in, out)) {
    error = out + ": the picture itself; write the BMP to another file";
    return false;
  }
  // A name that says another kind of picture would hold a BMP under it.
  const std::string extension = std::filesystem::path(out).extension().string();
  if (!extension.empty() && strcasecmp(extension.c_str(), ".bmp") != 0) {
    error = out + ": a " + extension + " name for the BMP it would hold; name the wallpaper image OUT.bmp";
    return false;
  }
  GreyLevels levels;
  if (!read_picture(in, levels, error)) return false;
  const std::vector<uint8_t> bmp = wallpaper_bmp(levels);
  if (!files::write_output_file(out, {reinterpret_cast<const char*>(bmp.data()), bmp.size()}, why)) {
    error = out + ": " + why;
    return false;
  }
  return true;
}

}  // namespace ev40::host
