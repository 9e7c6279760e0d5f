// The picture converter on SVG files, and what they may read beside them. The input is the file
// pictures/picture.svg of the scratch folder; beside it in pictures/ are files it may refer to
// (and a link out of the folder), and outside, in the scratch folder itself, files it must never
// read: the renderer's opening one is a fault, seen by inotify. "@OUTSIDE@" in the input stands
// for the scratch folder's absolute path, so that absolute references can be made too.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/display/picture.h"
#include "scratch.h"

namespace {

using ev40::fuzz::write_file;

constexpr char kTinyPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x02\x08\x00\x00\x00\x00\x57\xdd\x52\xf8\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\xf8"
    "\x0f\x84\x00\x06\x00\x01\xff\x93\xd1\xe4\x89\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
constexpr char kTinySvg[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
    "<rect id='a' width='4' height='4' fill='black'/></svg>";
constexpr char kCss[] = "rect { fill: black }";
constexpr char kText[] = "text";

struct Folders {
  std::string outside = ev40::fuzz::scratch_folder();
  std::string inside = outside + "/pictures";
  std::string input = inside + "/picture.svg";
  int watch = -1;

  Folders() {
    if (::mkdir(inside.c_str(), 0700) != 0) std::abort();
    for (const std::string& folder : {outside + "/outside", inside + "/beside"}) {
      write_file(folder + ".png", std::string(kTinyPng, sizeof kTinyPng - 1));
      write_file(folder + ".svg", kTinySvg);
      write_file(folder + ".css", kCss);
      write_file(folder + ".txt", kText);
    }
    if (::symlink("../outside.png", (inside + "/link.png").c_str()) != 0) std::abort();
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS) < 0) std::abort();
  }

  // Aborts when a file of the outer folder was opened or read since the last call.
  void check_nothing_read_outside() const {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (!(event->mask & IN_ISDIR)) {
          std::fprintf(stderr, "the SVG renderer read %s/%s, outside the picture's folder\n", outside.c_str(),
                       event->len ? event->name : "?");
          std::abort();
        }
        at += static_cast<ssize_t>(sizeof *event + event->len);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return -1;  // the PNG harness's
  static const Folders folders;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("@OUTSIDE@"); at != std::string::npos; at = text.find("@OUTSIDE@", at + folders.outside.size()))
    text.replace(at, 9, folders.outside);
  write_file(folders.input, text);
  folders.check_nothing_read_outside();
  ev40::host::GreyLevels levels;
  std::string error;
  if (!ev40::host::read_picture(folders.input, levels, error) && error.empty()) std::abort();
  folders.check_nothing_read_outside();
  return 0;
}
