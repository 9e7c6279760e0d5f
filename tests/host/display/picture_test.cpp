// The picture converter (`ev40 picture IN OUT.bmp`) on small PNG and SVG pictures made here:
// the BMP it writes, the fit on the screen, the greys it dithers to, the bad inputs it refuses,
// the renderer going on after one that ends it.
// Then the ten product pictures: the committed BMPs are what the converter makes of their
// sources, and `ev40 run` puts them at their addresses by default.
#include "host/display/picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "board/loader.h"
#include "program_runner.h"

namespace ev40::host {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::quote;
using testing::slurp;

constexpr int kW = kPictureWidth, kH = kPictureHeight;

struct Rgba {
  uint8_t r, g, b, a;
};

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint32_t le16(const std::string& b, size_t at) { return le32(b + std::string(2, '\0'), at) & 0xffff; }

double mean_grey(const GreyLevels& levels) {
  double sum = 0;
  for (uint8_t v : levels.index) sum += 17.0 * v;
  return sum / levels.index.size();
}

class PictureTest : public testing::ProgramRunner {
 protected:
  std::string png(const std::string& name, int w, int h, const std::vector<Rgba>& pixels) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    const std::string p = path(name);
    EXPECT_TRUE(png_image_write_to_file(&image, p.c_str(), 0, pixels.data(), w * 4, nullptr)) << image.message;
    return p;
  }
  std::string flat_png(const std::string& name, int w, int h, Rgba colour) {
    return png(name, w, h, std::vector<Rgba>(static_cast<size_t>(w) * h, colour));
  }
  std::string file(const std::string& name, const std::string& contents) {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
  GreyLevels convert(const std::string& in) {
    GreyLevels levels;
    std::string error;
    EXPECT_TRUE(read_picture(in, levels, error)) << error;
    return levels;
  }
};

TEST_F(PictureTest, WritesAWholeFourBitBmpBottomRowFirstLeftPixelHigh) {
  // White but for three black pixels: the top left, the one below it, the bottom right.
  std::vector<Rgba> pixels(kW * kH, Rgba{255, 255, 255, 255});
  pixels[0] = pixels[kW] = pixels[kW * kH - 1] = Rgba{0, 0, 0, 255};
  const std::string out = path("out.bmp");
  std::string error;
  ASSERT_TRUE(convert_picture(png("in.png", kW, kH, pixels), out, error)) << error;

  const std::string b = slurp(out);
  ASSERT_EQ(b.size(), 38518u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  EXPECT_EQ(le32(b, 2), 38518u) << "file size";
  EXPECT_EQ(le32(b, 10), 118u) << "pixel data offset";
  EXPECT_EQ(le32(b, 14), 40u) << "info header size";
  EXPECT_EQ(le32(b, 18), 320u);
  EXPECT_EQ(le32(b, 22), 240u) << "positive: bottom-up";
  EXPECT_EQ(le16(b, 26), 1u) << "planes";
  EXPECT_EQ(le16(b, 28), 4u) << "bits per pixel";
  EXPECT_EQ(le32(b, 30), 0u) << "not compressed";
  EXPECT_EQ(le32(b, 34), 38400u);
  EXPECT_EQ(le32(b, 46), 16u) << "colours in the palette";
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(le32(b, 54 + 4 * i), 0x111111u * i) << "palette " << i;

  // Stored row 0 is screen line 239, stored row 239 is line 0; index 0 is black.
  std::string expected(38400, '\xff');
  expected[239 * 160] = '\x0f';      // line 0: x 0 black, x 1 white
  expected[238 * 160] = '\x0f';      // line 1
  expected[159] = '\xf0';            // line 239: x 318 white, x 319 black
  EXPECT_EQ(b.substr(118), expected);
}

TEST_F(PictureTest, FitsTheScreenKeepingTheAspectRatioCentredOnWhite) {
  const Rgba black{0, 0, 0, 255};
  struct Case {
    std::string in;
    int left, top, right, bottom;  // the black area, inclusive
  } const cases[] = {
      {flat_png("wide.png", 40, 10, black), 0, 80, 319, 159},     // 320 x 80
      {flat_png("tall.png", 10, 40, black), 130, 0, 189, 239},    // 60 x 240
      {flat_png("tiny.png", 4, 3, black), 0, 0, 319, 239},        // scaled up 80 times
      {flat_png("huge.png", 1280, 480, black), 0, 60, 319, 179},  // scaled down to 320 x 120
      // As wide and as tall as a PNG here may be: cairo alone drew nothing of these.
      {flat_png("widest.png", 32767, 400, black), 0, 118, 319, 121},  // 320 x 4
      {flat_png("tallest.png", 300, 32767, black), 159, 0, 160, 239},  // 2 x 240
      {file("wide.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
                        "<rect width='100' height='50'/></svg>"),
       0, 40, 319, 199},
      {file("viewbox.svg", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 30'>"
                           "<rect width='10' height='30'/></svg>"),
       120, 0, 199, 239},
  };
  for (const Case& c : cases) {
    const GreyLevels levels = convert(c.in);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool inside = x >= c.left && x <= c.right && y >= c.top && y <= c.bottom;
        if (levels.at(x, y) != (inside ? 0 : 15) && wrong++ < 3)
          ADD_FAILURE() << c.in << ": (" << x << ", " << y << ") is " << int{levels.at(x, y)};
      }
    EXPECT_EQ(wrong, 0) << c.in;
  }
}

TEST_F(PictureTest, DithersFlatGreysToTheirAverageAndTransparencyOverWhite) {
  struct Case {
    const char* what;
    Rgba colour;
    double grey;  // the mean the dithering keeps
  } const cases[] = {
      {"black", {0, 0, 0, 255}, 0},
      {"white", {255, 255, 255, 255}, 255},
      {"a grey that is a level", {85, 85, 85, 255}, 85},
      {"mid-grey", {128, 128, 128, 255}, 128},
      {"light grey", {200, 200, 200, 255}, 200},
      {"red, by its luma", {255, 0, 0, 255}, 77 * 255 / 256.0},
      {"transparent", {0, 0, 0, 0}, 255},
      {"half-transparent black", {0, 0, 0, 128}, 127},
  };
  for (const Case& c : cases) {
    const GreyLevels levels = convert(flat_png("flat.png", 64, 48, c.colour));
    EXPECT_NEAR(mean_grey(levels), c.grey, 0.5) << c.what;
    // Error diffusion mixes the two levels either side of the grey, and only those.
    const std::set<uint8_t> used(levels.index.begin(), levels.index.end());
    const auto below = static_cast<uint8_t>(c.grey / 17);
    if (c.grey == 17 * below)
      EXPECT_EQ(used, std::set<uint8_t>{below}) << c.what;
    else
      EXPECT_EQ(used, (std::set<uint8_t>{below, static_cast<uint8_t>(below + 1)})) << c.what;
  }
}

TEST_F(PictureTest, TheCommandWritesWhatTheConverterMakes) {
  const std::string in = file("in.svg",
                              "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='24'>"
                              "<circle cx='16' cy='12' r='10' fill='#808080'/></svg>");
  const Outcome run = ev40("picture " + quote(in) + " " + quote(path("out.bmp")));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(slurp(path("out.bmp")), std::string(reinterpret_cast<const char*>(wallpaper_bmp(convert(in)).data()),
                                                kWallpaperFileSize));
}

TEST_F(PictureTest, BadInputsGetOneLineAndExitCode2AndLeaveOutAsItWas) {
  const std::string good = flat_png("good.png", 8, 6, Rgba{0, 0, 0, 255});
  const std::string whole = slurp(good);
  fs::create_directory(path("folder"));
  file("kept.bmp", "what was there before");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  file("read-only.bmp", "keep me");
  fs::permissions(path("read-only.bmp"), fs::perms::owner_read);
  // /dev/full: libpng's writer, once opened, removes the file when a write fails.
  const bool root = geteuid() == 0;
  if (root) {
    EXPECT_EQ(mknod(path("device").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
  }
  const std::string huge_png = file("huge.png", whole.substr(0, 8));
  fs::resize_file(huge_png, 1ull << 30);  // sparse
  struct Case {
    std::string in, out;
    std::string says;  // part of the line
  } const cases[] = {
      {path("missing.png"), "out.bmp", "missing.png: no such file"},
      {path("folder"), "out.bmp", "folder: a directory, not a regular file"},
      {file("notes.txt", "a shopping list\n"), "out.bmp", "notes.txt: not a PNG or SVG picture"},
      {file("empty.png", ""), "out.bmp", "empty.png: empty file"},
      {file("cut.png", whole.substr(0, whole.size() / 2)), "out.bmp", "cut.png: "},
      {file("bad-crc.png", whole.substr(0, 29) + "XXXX" + whole.substr(33)), "out.bmp", "bad-crc.png: "},
      {file("broken.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect"), "out.bmp", "broken.svg: not a valid SVG"},
      {file("page.svg", "<html><body>not a picture</body></html>"), "out.bmp", "page.svg: not a valid SVG"},
      {path("notes.txt"), "kept.bmp", "notes.txt"},  // OUT there before: kept
      {good, "nowhere/out.bmp", "nowhere/out.bmp: no such folder"},
      // OUT is a regular file that may be written, or a new name; and not IN.
      {good, "folder", "folder: a directory, not a regular file"},
      {good, "fifo", "fifo: a FIFO, not a regular file"},
      {good, "read-only.bmp", "read-only.bmp: read-only"},
      {good, "good.png", "good.png: the picture itself"},
      {good, "out.png", "out.png: a .png name for the BMP it would hold"},
      {good, "device", "device: a character device, not a regular file"},
      // No input may crash it, or cost memory in proportion to its size.
      {file("self.svg", "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xi='http://www.w3.org/2001/XInclude' "
                        "width='10' height='10'><xi:include href='self.svg'/></svg>"),
       "out.bmp", "self.svg: cannot draw the SVG: the renderer stopped"},
      {huge_png, "out.bmp", "huge.png: too large (1073741824 bytes"},
  };
  for (const Case& c : cases) {
    if (c.out == "device" && !root) {
      std::printf("note: not root, so no device node to write over\n");
      continue;
    }
    const Outcome run = ev40("picture " + quote(c.in) + " " + quote(path(c.out)));
    EXPECT_EQ(run.code, 2) << c.in;
    EXPECT_EQ(run.out, "") << c.in;
    EXPECT_EQ(run.err.rfind("ev40: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(path("out.bmp"))) << c.in;
    EXPECT_EQ(slurp(path("kept.bmp")), "what was there before") << c.in;
    const fs::path out = path(c.out);
    if (fs::is_directory(out.parent_path())) {
      for (const auto& entry : fs::directory_iterator(out.parent_path()))
        EXPECT_NE(entry.path().filename().string().rfind(std::string(1, '.').append(out.filename().string()).append(1, '.'), 0), 0u)
            << c.in << ": " << entry.path() << " left behind";
    }
  }
  struct stat st;
  EXPECT_TRUE(stat(path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  if (root) {
    EXPECT_TRUE(stat(path("device").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
  }
  EXPECT_EQ(slurp(path("read-only.bmp")), "keep me");
  EXPECT_EQ(slurp(good), whole);
  for (const char* args : {"picture", "picture only-one.png"}) {
    const Outcome run = ev40(args);
    EXPECT_EQ(run.code, 2) << args;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// The renderer serves one SVG after another; one that ends it (this one includes itself until
// its stack is gone) costs that picture only: the next is drawn by a new renderer, as before.
TEST_F(PictureTest, AnSvgThatEndsTheRendererCostsOnlyThatPicture) {
  const std::string good = file("good.svg",
                                "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='3'>"
                                "<rect width='2' height='3' fill='#808080'/></svg>");
  const std::string self = file("self.svg",
                                "<svg xmlns='http://www.w3.org/2000/svg' "
                                "xmlns:xi='http://www.w3.org/2001/XInclude' width='10' height='10'>"
                                "<xi:include href='self.svg'/></svg>");
  const GreyLevels first = convert(good);
  for (int round = 0; round < 2; ++round) {
    GreyLevels levels;
    std::string error;
    EXPECT_FALSE(read_picture(self, levels, error));
    EXPECT_NE(error.find("self.svg: cannot draw the SVG: the renderer stopped"), std::string::npos) << error;
    EXPECT_EQ(convert(good).index, first.index) << round;
  }
  EXPECT_NE(first.index, GreyLevels().index);  // the rect is there
}

// --- The ten product pictures ---------------------------------------------------------------------

const fs::path kPictures = EV40_PICTURES_DIR;

TEST(ProductPictures, AreWhatTheConverterMakesOfTheirSources) {
  for (const board::Picture& picture : board::kPictures) {
    const std::string bmp = board::picture_file_name(picture);
    const fs::path source = kPictures / "src" / (bmp.substr(0, bmp.size() - 4) + ".svg");
    GreyLevels levels;
    std::string error;
    ASSERT_TRUE(read_picture(source.string(), levels, error)) << error;
    const std::vector<uint8_t> made = wallpaper_bmp(levels);
    EXPECT_EQ(slurp(kPictures / bmp), std::string(made.begin(), made.end()))
        << bmp << " is not what " << source << " makes: run `make pictures` and look at them";
  }
}

using ProductPicturesInRun = testing::ProgramRunner;

// A program on the board hashes each 64 KB slot; the files, zero-padded to 64 KB, must hash alike.
TEST_F(ProductPicturesInRun, EvRunPutsEachAtItsAddressByDefault) {
  std::string expected;
  for (const board::Picture& picture : board::kPictures) {
    std::string bytes = slurp(kPictures / board::picture_file_name(picture));
    ASSERT_EQ(bytes.size(), kWallpaperFileSize) << picture.name;
    bytes.resize(board::kPictureSlotSize, '\0');
    uint32_t hash = 2166136261u;
    for (char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    char line[16];
    std::snprintf(line, sizeof line, "%08x\n", hash);
    expected += line;
  }
  const Outcome run = ev40("run " + quote(std::string(HOST_PROGRAMS) + "/pictures.elf") +
                           " --fast --serial stdio --until 2s");
  EXPECT_EQ(run.code, 3) << run.err;  // it halts when done
  EXPECT_EQ(run.err.find("missing"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, expected + "done\n");
}

}  // namespace
}  // namespace ev40::host
