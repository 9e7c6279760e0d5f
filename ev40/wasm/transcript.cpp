// A run of an image written out line by line, so that two builds of the board can be compared:
//   ev40-transcript FOLDER ELF PICTURES SECONDS [--save AT FILE] [--from FILE]
// The board (RTC at 2000-01-01 00:00:00) loads ELF and the ten pictures of PICTURES, goes on
// from the snapshot FILE with --from, and runs to SECONDS of virtual time in slices of 10 ms,
// taking a few touches and keys at fixed times (each given in the first slice that starts at or
// after it), through the panel's messages. Lines, each with its virtual time in picoseconds:
//   T serial BYTE           a byte UART0 sent
//   T lcd FIRST COUNT HASH  the rows that changed by the end of a slice (FNV-1a of their levels)
//   T leds LEFT RIGHT       the LEDs after a change
//   T status JSON           at the end: the cycles and instructions among it
// --save writes the snapshot at the end of the slice at AT seconds. FOLDER holds the files the
// board reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wasm/board_api.h"

namespace {

using ev40::sim::kMillisecond;
using ev40::sim::kSecond;
using ev40::sim::Time;

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Input {
  Time at;
  const char* message;
};
// The firmware's screens see a finger and the keypad after its start-up.
const Input kInputs[] = {
    {3 * kSecond, R"({"type":"touch","action":"down","x":40,"y":60})"},
    {3 * kSecond + 150 * kMillisecond, R"({"type":"touch","action":"move","x":44,"y":62})"},
    {3 * kSecond + 300 * kMillisecond, R"({"type":"touch","action":"up"})"},
    {4 * kSecond, R"({"type":"key","action":"down","key":5})"},
    {4 * kSecond + 100 * kMillisecond, R"({"type":"key","action":"up","key":5})"},
    {5 * kSecond, R"({"type":"button","action":"down","button":"left"})"},
    {5 * kSecond + 200 * kMillisecond, R"({"type":"button","action":"up","button":"left"})"},
    {6 * kSecond, R"({"type":"serial","text":"?\r"})"},
};

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FOLDER ELF PICTURES SECONDS [--save AT FILE] [--from FILE]\n", argv[0]);
    return 2;
  }
  std::string why;
  const auto opened = ev40::wasm::BoardApi::open(argv[1], "2000-01-01 00:00:00", "", why);
  ev40::wasm::BoardApi& api = *opened;  // the time and the wiring are right
  for (int i = 0; i < 10; ++i) {
    const std::string picture =
        std::string(argv[3]) + "/" + ev40::board::picture_file_name(ev40::board::kPictures[i]);
    if (!api.set_picture(i, read_file(picture.c_str()))) return std::fprintf(stderr, "%s\n", api.error().c_str()), 1;
  }
  if (!api.load_elf(read_file(argv[2]))) return std::fprintf(stderr, "%s\n", api.error().c_str()), 1;
  const Time end = static_cast<Time>(std::atof(argv[4]) * kSecond);
  Time save_at = ev40::sim::kNever;
  const char* save_file = nullptr;
  for (int i = 5; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--save") && i + 2 < argc) {
      save_at = static_cast<Time>(std::atof(argv[i + 1]) * kSecond);
      save_file = argv[i + 2];
      i += 2;
    } else if (!std::strcmp(argv[i], "--from") && i + 1 < argc) {
      if (!api.restore(read_file(argv[++i]))) return std::fprintf(stderr, "%s\n", api.error().c_str()), 1;
      api.take_lcd_rows();  // the screen as it was saved: the lines go on from it
    } else {
      std::fprintf(stderr, "%s: unknown argument\n", argv[i]);
      return 2;
    }
  }
  ev40::board::S3cev40& board = api.board();
  auto leds = board.leds();
  while (board.machine().now() < end) {
    const Time now = board.machine().now();
    for (const Input& input : kInputs)
      if (input.at <= now && now < input.at + 10 * kMillisecond && !api.message(input.message))
        return std::fprintf(stderr, "%s\n", api.error().c_str()), 1;
    api.run(10 * kMillisecond, false);
    const Time t = board.machine().now();
    for (const auto& b : api.take_serial())
      std::printf("%llu serial %u\n", static_cast<unsigned long long>(b.time), b.byte);
    if (const auto rows = api.take_lcd_rows())
      std::printf("%llu lcd %d %d %016llx\n", static_cast<unsigned long long>(t), rows->first, rows->count,
                  static_cast<unsigned long long>(fnv1a(rows->levels)));
    if (board.leds() != leds) {
      leds = board.leds();
      std::printf("%llu leds %d %d\n", static_cast<unsigned long long>(t), leds.left, leds.right);
    }
    if (save_file && t >= save_at) {
      const auto bytes = api.save();
      std::ofstream(save_file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      save_file = nullptr;
    }
  }
  std::printf("%llu status %s\n", static_cast<unsigned long long>(board.machine().now()), api.status().c_str());
  return 0;
}
