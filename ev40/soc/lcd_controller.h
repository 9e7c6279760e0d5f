// The LCD controller (STN) at 0x01f00000: LCDCON1..3, LCDSADDR1..3, the look-up tables, the
// dither patterns and DITHMODE. It has no events: the panel's image is scanned out of memory
// when a front end or a test asks for it (frame()), LINECNT is derived from virtual time, and
// a change counter (changes()) tells front ends when the image may have changed. See
// lcd_controller.cpp for the choices made.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::soc {

// What a panel of `width` x `height` pixels shows: a grey level per pixel, row by row from the
// top left, 0 white .. 15 black (a grey STN panel: the higher the level, the more of the frames
// a pixel is driven, the darker it looks).
struct LcdFrame {
  int width = 0;
  int height = 0;
  bool video_on = false;        // ENVID; while off every pixel is 0 (the panel's blank white)
  std::vector<uint8_t> levels;  // width * height
  uint8_t at(int x, int y) const { return levels[static_cast<size_t>(y) * width + x]; }
};

// When frames start (LINECNT back at LINEVAL) under the timing in force since `base_time`:
// for a logic analyzer's frame line.
struct LcdFrameTiming {
  bool video_on = false;
  sim::Time base_time = 0;
  uint64_t base_cycles = 0;  // MCLK cycles into a frame at base_time
  uint64_t hz = 1;
  uint64_t line_cycles = 1;
  uint64_t lines = 1;
  // The first frame start at or after `t`; kNever while video is off.
  sim::Time next_start(sim::Time t) const;
  sim::Time line_time() const { return sim::mul_div(line_cycles, sim::kSecond, hz, hz - 1); }
};

class LcdController : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01f00000;
  static constexpr uint32_t kSize = 0x48;

  static constexpr uint32_t kLcdcon1 = 0x00, kLcdcon2 = 0x04, kLcdsaddr1 = 0x08,
                            kLcdsaddr2 = 0x0c, kLcdsaddr3 = 0x10, kRedlut = 0x14,
                            kGreenlut = 0x18, kBluelut = 0x1c, kDp1_2 = 0x20, kDp4_7 = 0x24,
                            kDp3_5 = 0x28, kDp2_3 = 0x2c, kDp5_7 = 0x30, kDp3_4 = 0x34,
                            kDp4_5 = 0x38, kDp6_7 = 0x3c, kLcdcon3 = 0x40, kDithmode = 0x44;

  explicit LcdController(sim::Machine& machine);

  const char* name() const override { return "lcd"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // The image on a panel of `width` x `height` pixels, scanned from memory now, without side
  // effects (the bus's peek path).
  LcdFrame frame(int width, int height) const;
  // Moves on whenever the image may have changed since the last call: a write to a register
  // that shapes the image, a reset, or a write to memory that the scan reads (the bus's dirty
  // pages). Equal counts mean the same image.
  uint64_t changes();
  bool video_on() const { return lcdcon1_ & 1u; }
  LcdFrameTiming frame_timing() const;
  // Told after every change of the frame timing (ENVID, the timing fields, MCLK, a reset).
  void set_timing_listener(std::function<void()> listener) { timing_listener_ = std::move(listener); }

 private:
  // What the scan needs from the registers.
  struct Scan {
    bool valid = false;
    int line_pixels = 0;   // pixels per panel line: from HOZVAL and the data width
    int lines = 0;         // panel lines: LINEVAL + 1, twice that in dual scan
    int bpp = 0;           // bits per pixel: 1, 2 or 4
    bool dual = false;     // the lower half from LCDBASEL
    uint32_t bank = 0;     // A[27:22] of every fetch
    uint32_t upper = 0;    // byte offsets within the bank
    uint32_t lower = 0;
    uint32_t page_bytes = 0;    // PAGEWIDTH in bytes
    uint32_t stride_bytes = 0;  // PAGEWIDTH + OFFSIZE in bytes
    bool swap = false;          // BSWP
  };
  Scan scan() const;
  // The levels of a byte's pixels, high bits first: 8 / bpp of the 8 entries are used.
  using ByteLevels = std::array<std::array<uint8_t, 8>, 256>;
  ByteLevels byte_levels(int bpp) const;
  // The levels of one half of the panel (a whole single-scan frame) from the bytes at `start`.
  void scan_half(const Scan& s, const ByteLevels& levels, uint32_t start, int first_line, int lines,
                 LcdFrame& out) const;
  uint8_t level(uint32_t value, int bpp) const;

  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  uint32_t line_counter() const;
  uint64_t line_cycles() const;  // MCLK cycles per line under LCDCON1/2
  uint64_t frame_position() const;  // MCLK cycles since the frame at base_time_ began
  struct Position {
    uint64_t line = 0;  // lines done in this frame
    uint64_t into = 0;  // MCLK cycles into the line under way
  };
  Position position() const;       // now, under the timing in force; 0 while ENVID is off
  void restart_at(Position p);     // counts on from `p` at now() under the current timing

  sim::Machine& machine_;
  uint32_t lcdcon1_ = 0, lcdcon2_ = 0, lcdcon3_ = 0;
  uint32_t saddr1_ = 0, saddr2_ = 0, saddr3_ = 0;
  uint32_t redlut_ = 0, greenlut_ = 0, bluelut_ = 0;
  uint32_t dp_[8] = {};  // DP1_2 .. DP6_7 in address order
  uint32_t dithmode_ = 0;
  // LINECNT: the frame position `base_cycles_` at `base_time_`, counted at `base_hz_` with
  // lines of `base_line_cycles_`.
  sim::Time base_time_ = 0;
  uint64_t base_cycles_ = 0;
  uint64_t base_hz_ = 0;
  uint64_t base_line_cycles_ = 1;
  uint64_t changes_ = 0;
  std::function<void()> timing_listener_;
};

}  // namespace ev40::soc
