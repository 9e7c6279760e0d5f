// LCD controller (S3C44B0X manual, chapter "LCD controller"; registers at 0x01f00000).
//
// LCDCON1: [31:22] LINECNT (read only), [21:12] CLKVAL, [11:10] WLH, [9:8] WDLY, [7] MMODE,
// [6:5] DISMODE, [4] INVCLK, [3] INVLINE, [2] INVFRAME, [1] INVVD, [0] ENVID.
// LCDCON2: [31:21] LINEBLANK, [20:10] HOZVAL, [9:0] LINEVAL. LCDCON3: [0] SELFREF.
// LCDSADDR1: [28:27] MODESEL, [26:21] LCDBANK (A[27:22]), [20:0] LCDBASEU (A[21:1]).
// LCDSADDR2: [29] BSWP, [28:21] MVAL, [20:0] LCDBASEL (A[21:1]).
// LCDSADDR3: [19:9] OFFSIZE, [8:0] PAGEWIDTH, both in halfwords.
// REDLUT, GREENLUT (32 bits), BLUELUT (16 bits), DITHMODE (19 bits) reset to 0; the eight
// dither patterns DP1_2 .. DP6_7 reset to their recommended values. All are kept as written;
// the dithering itself is not modelled (the panel shows each pixel's level).
//
// The scan, when asked for (frame()):
// - ENVID off: the panel is blank, every pixel level 0 (white), and LcdFrame::video_on says so.
// - The data width and the panel's geometry come from DISMODE and LCDCON2: 4-bit single scan
//   (the board's mode) and 8-bit single scan show (HOZVAL + 1) x 4 or x 8 pixels on LINEVAL + 1
//   lines; 4-bit dual scan shows 2 x (LINEVAL + 1) lines, the upper half from LCDBASEU and the
//   lower half from LCDBASEL. DISMODE 11 (reserved) shows a blank panel. Panel pixels beyond
//   the programmed geometry are blank; programmed pixels beyond the panel are not seen.
// - MODESEL gives the pixel's bits: 16 grey (4 bits: the value is the level), 4 grey (2 bits,
//   the level from BLUELUT: value i at bits [4i+3:4i]) and monochrome (1 bit: 1 is level 15).
//   The 256-colour mode means nothing to a grey panel: it shows blank. INVVD inverts the level.
// - Memory is fetched as the controller's DMA does: lines of PAGEWIDTH halfwords from
//   LCDBANK:LCDBASEU, OFFSIZE halfwords skipped between them, the address counter wrapping
//   within the bank's 4 MB. The panel takes its pixels one after the other from that stream,
//   so a PAGEWIDTH that does not match the panel's line width shears the picture as it
//   would on the glass. Pixels come from each byte high bits first; the bytes of each fetched
//   word in ascending address order with BSWP = 1, in descending order (the word's top byte
//   first) with BSWP = 0. PAGEWIDTH 0 fetches nothing and shows blank.
// - In single scan LCDBASEL (the frame's end) is not used: the lines shown come from LINEVAL.
// - SELFREF and the LUTs of the colour mode are storage only.
//
// LINECNT: from ENVID's rising edge the controller counts lines down from LINEVAL to 0 and
// starts over, a line lasting (HOZVAL + 1) VCLK periods (VCLK = MCLK / (2 x CLKVAL), CLKVAL
// below 2 counting as 2) plus WLH + WDLY + 8 x LINEBLANK MCLK cycles; it is derived from
// virtual time when read. A change of MCLK or of the timing fields while running keeps the
// line under way and goes on at the new rate. While MCLK is held (the PLL locking) the scan
// stands still and goes on after the hold. While ENVID is off LINECNT reads 0.
//
// The change counter: a register write that changes what the scan shows, a reset, or a write
// into the memory the scan reads (the dirty pages the bus keeps for SDRAM and SRAM, checked
// when changes() is called) moves it on. It may move without a visible change (a write of the
// same value, a neighbour on the same 4 KB page), never the other way round.
#include "soc/lcd_controller.h"

#include <algorithm>
#include <cstring>

namespace ev40::soc {

namespace {

using sim::Time;
using sim::Width;

constexpr uint32_t kInvvd = 1u << 1;
constexpr uint32_t kBswp = 1u << 29;
constexpr uint32_t kBankSize = 4u << 20;
constexpr uint32_t kBankMask = kBankSize - 1;

// Bits that shape the image, per register (the rest is timing or storage).
constexpr uint32_t kLcdcon1Image = 0x63;  // DISMODE, INVVD, ENVID

struct RegisterInfo {
  uint32_t offset;
  const char* name;
  uint32_t mask;
};
constexpr RegisterInfo kRegisters[] = {
    {LcdController::kLcdcon1, "LCDCON1", 0x003fffff},
    {LcdController::kLcdcon2, "LCDCON2", 0xffffffff},
    {LcdController::kLcdsaddr1, "LCDSADDR1", 0x1fffffff},
    {LcdController::kLcdsaddr2, "LCDSADDR2", 0x3fffffff},
    {LcdController::kLcdsaddr3, "LCDSADDR3", 0x000fffff},
    {LcdController::kRedlut, "REDLUT", 0xffffffff},
    {LcdController::kGreenlut, "GREENLUT", 0xffffffff},
    {LcdController::kBluelut, "BLUELUT", 0x0000ffff},
    {LcdController::kDp1_2, "DP1_2", 0x0000ffff},
    {LcdController::kDp4_7, "DP4_7", 0x0fffffff},
    {LcdController::kDp3_5, "DP3_5", 0x000fffff},
    {LcdController::kDp2_3, "DP2_3", 0x00000fff},
    {LcdController::kDp5_7, "DP5_7", 0x0fffffff},
    {LcdController::kDp3_4, "DP3_4", 0x0000ffff},
    {LcdController::kDp4_5, "DP4_5", 0x000fffff},
    {LcdController::kDp6_7, "DP6_7", 0x0fffffff},
    {LcdController::kLcdcon3, "LCDCON3", 0x00000001},
    {LcdController::kDithmode, "DITHMODE", 0x0007ffff},
};
constexpr uint32_t kDpReset[8] = {0xa5a5, 0xba5da65, 0xa5a5f, 0xd6b, 0xeb7b5ed, 0x7dbe, 0x7ebdf, 0x7fdfbfe};

const RegisterInfo* find_register(uint32_t offset) {
  for (const RegisterInfo& r : kRegisters)
    if (r.offset == offset) return &r;
  return nullptr;
}

}  // namespace

LcdController::LcdController(sim::Machine& machine) : machine_(machine) {
  machine_.add_mclk_listener([this] {
    if (video_on()) restart_at(position());  // position() counts at the old rate
    if (timing_listener_) timing_listener_();
  });
  machine_.add_mclk_hold_listener([this](Time length) {
    if (!video_on()) return;
    // The position now, counted from the last cycle's boundary so that the cycle under way
    // keeps its phase.
    const uint64_t cycles = frame_position();
    base_time_ += sim::mul_div(cycles - base_cycles_, sim::kSecond, base_hz_, base_hz_ - 1) + length;
    base_cycles_ = cycles % (base_line_cycles_ * ((lcdcon2_ & 0x3ff) + 1));
    if (timing_listener_) timing_listener_();
  });
  reset();
}

void LcdController::reset() {
  lcdcon1_ = lcdcon2_ = lcdcon3_ = 0;
  saddr1_ = saddr2_ = saddr3_ = 0;
  redlut_ = greenlut_ = bluelut_ = 0;
  std::copy(std::begin(kDpReset), std::end(kDpReset), dp_);
  dithmode_ = 0;
  base_time_ = machine_.now();
  base_cycles_ = 0;
  base_hz_ = machine_.mclk_hz();
  base_line_cycles_ = line_cycles();
  ++changes_;
  if (timing_listener_) timing_listener_();
}

// --- LINECNT ------------------------------------------------------------------------------------

uint64_t LcdController::line_cycles() const {
  const uint64_t clkval = std::max<uint32_t>((lcdcon1_ >> 12) & 0x3ff, 2);
  const uint64_t wlh = 4 * (((lcdcon1_ >> 10) & 3) + 1);
  const uint64_t wdly = 4 * (((lcdcon1_ >> 8) & 3) + 1);
  const uint64_t hozval = (lcdcon2_ >> 10) & 0x7ff;
  const uint64_t lineblank = lcdcon2_ >> 21;
  return (hozval + 1) * 2 * clkval + wlh + wdly + 8 * lineblank;
}

uint64_t LcdController::frame_position() const {
  const Time now = machine_.now();
  const Time elapsed = now > base_time_ ? now - base_time_ : 0;
  const unsigned __int128 cycles = static_cast<unsigned __int128>(elapsed) * base_hz_ / sim::kSecond;
  return base_cycles_ + static_cast<uint64_t>(cycles);
}

LcdController::Position LcdController::position() const {
  if (!video_on()) return {};
  const uint64_t lines = (lcdcon2_ & 0x3ff) + 1;
  const uint64_t cycles = frame_position();
  return {cycles / base_line_cycles_ % lines, cycles % base_line_cycles_};
}

void LcdController::restart_at(Position p) {
  const uint64_t lines = (lcdcon2_ & 0x3ff) + 1;
  base_line_cycles_ = line_cycles();
  base_cycles_ = p.line % lines * base_line_cycles_ + std::min(p.into, base_line_cycles_ - 1);
  base_time_ = machine_.now();
  base_hz_ = machine_.mclk_hz();
}

LcdFrameTiming LcdController::frame_timing() const {
  return {.video_on = video_on(), .base_time = base_time_, .base_cycles = base_cycles_, .hz = base_hz_,
          .line_cycles = base_line_cycles_, .lines = (lcdcon2_ & 0x3ff) + 1u};
}

// A frame position p is reached at the first picosecond whose floor count of cycles since
// base_time reaches p - base_cycles (frame_position()).
sim::Time LcdFrameTiming::next_start(sim::Time t) const {
  if (!video_on) return sim::kNever;
  const uint64_t frame = line_cycles * lines;
  const uint64_t at_t = base_cycles + (t > base_time ? sim::mul_div(t - base_time, hz, sim::kSecond) : 0);
  uint64_t start = (at_t + frame - 1) / frame * frame;
  for (;;) {
    const sim::Time when = base_time + sim::mul_div(start - base_cycles, sim::kSecond, hz, hz - 1);
    if (when >= t) return when;
    start += frame;
  }
}

uint32_t LcdController::line_counter() const {
  if (!video_on()) return 0;
  return static_cast<uint32_t>((lcdcon2_ & 0x3ff) - position().line);
}

// --- Registers ----------------------------------------------------------------------------------

uint32_t LcdController::read_word(uint32_t offset) const {
  switch (offset) {
    case kLcdcon1: return lcdcon1_ | line_counter() << 22;
    case kLcdcon2: return lcdcon2_;
    case kLcdcon3: return lcdcon3_;
    case kLcdsaddr1: return saddr1_;
    case kLcdsaddr2: return saddr2_;
    case kLcdsaddr3: return saddr3_;
    case kRedlut: return redlut_;
    case kGreenlut: return greenlut_;
    case kBluelut: return bluelut_;
    case kDithmode: return dithmode_;
  }
  if (offset >= kDp1_2 && offset <= kDp6_7) return dp_[(offset - kDp1_2) / 4];
  return 0;
}

void LcdController::write_word(uint32_t offset, uint32_t value) {
  const RegisterInfo* info = find_register(offset);
  if (!info) return;
  value &= info->mask;
  bool shapes_image = false;
  switch (offset) {
    case kLcdcon1: {
      shapes_image = (lcdcon1_ ^ value) & kLcdcon1Image;
      const Position p = position();  // under the timing in force until now; 0 while off
      lcdcon1_ = value;
      if (video_on()) restart_at(p);  // ENVID's rising edge starts a frame at LINEVAL
      if (timing_listener_) timing_listener_();
      break;
    }
    case kLcdcon2: {
      shapes_image = lcdcon2_ != value;
      const Position p = position();
      lcdcon2_ = value;
      if (video_on()) restart_at(p);
      if (timing_listener_) timing_listener_();
      break;
    }
    case kLcdcon3: lcdcon3_ = value; break;
    case kLcdsaddr1: shapes_image = saddr1_ != value; saddr1_ = value; break;
    case kLcdsaddr2: shapes_image = saddr2_ != value; saddr2_ = value; break;
    case kLcdsaddr3: shapes_image = saddr3_ != value; saddr3_ = value; break;
    case kRedlut: redlut_ = value; break;
    case kGreenlut: greenlut_ = value; break;
    case kBluelut: shapes_image = bluelut_ != value; bluelut_ = value; break;
    case kDithmode: dithmode_ = value; break;
    default: dp_[(offset - kDp1_2) / 4] = value; break;
  }
  if (shapes_image) ++changes_;
}

const char* LcdController::register_name(uint32_t offset) const {
  const RegisterInfo* info = find_register(offset & ~3u);  // any lane of the register's word
  return info ? info->name : nullptr;
}

// --- The scan -----------------------------------------------------------------------------------

LcdController::Scan LcdController::scan() const {
  Scan s;
  const uint32_t dismode = (lcdcon1_ >> 5) & 3;
  const uint32_t modesel = (saddr1_ >> 27) & 3;
  const uint32_t pagewidth = saddr3_ & 0x1ff;
  const uint32_t offsize = (saddr3_ >> 9) & 0x7ff;
  if (dismode == 3 || modesel == 3 || pagewidth == 0) return s;
  s.valid = true;
  s.dual = dismode == 0;
  s.line_pixels = static_cast<int>(((lcdcon2_ >> 10) & 0x7ff) + 1) * (dismode == 2 ? 8 : 4);
  s.lines = static_cast<int>((lcdcon2_ & 0x3ff) + 1) * (s.dual ? 2 : 1);
  s.bpp = 1 << modesel;
  s.bank = ((saddr1_ >> 21) & 0x3f) << 22;
  s.upper = (saddr1_ & 0x1fffff) << 1;
  s.lower = (saddr2_ & 0x1fffff) << 1;
  s.page_bytes = pagewidth * 2;
  s.stride_bytes = (pagewidth + offsize) * 2;
  s.swap = saddr2_ & kBswp;
  return s;
}

uint8_t LcdController::level(uint32_t value, int bpp) const {
  uint8_t grey = 0;
  switch (bpp) {
    case 1: grey = value ? 15 : 0; break;
    case 2: grey = (bluelut_ >> (4 * value)) & 0xf; break;
    default: grey = static_cast<uint8_t>(value); break;
  }
  return (lcdcon1_ & kInvvd) ? 15 - grey : grey;
}

LcdController::ByteLevels LcdController::byte_levels(int bpp) const {
  ByteLevels levels{};
  const uint32_t value_mask = (1u << bpp) - 1;
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (int k = 0; k < 8 / bpp; ++k) levels[byte][k] = level((byte >> (8 - bpp * (k + 1))) & value_mask, bpp);
  return levels;
}

void LcdController::scan_half(const Scan& s, const ByteLevels& levels, uint32_t start, int first_line, int lines,
                              LcdFrame& out) const {
  const int shown_lines = std::min(lines, out.height - first_line);
  const int shown_pixels = std::min(s.line_pixels, out.width);
  if (shown_lines <= 0 || shown_pixels <= 0) return;
  const sim::SystemBus& bus = machine_.bus();
  const uint32_t pixels_per_byte = 8 / s.bpp;
  const uint64_t pixels_per_fetch_line = uint64_t{s.page_bytes} * pixels_per_byte;
  const uint32_t swap = s.swap ? 0 : 3;

  // One memory line at a time, decoded into the levels of its pixels in the order the panel
  // takes them. Each byte stores all 8 entries of its levels (one 8-byte copy, whatever the
  // bpp); the next byte's overwrite what is not its own, hence the 8 spare at the end.
  std::vector<uint8_t> raw(s.page_bytes + 8), line(pixels_per_fetch_line + 8);
  uint64_t fetched = ~uint64_t{0};
  auto fetch = [&](uint64_t memory_line) {
    // The words the line touches, then its bytes in display order.
    const uint32_t line_start = static_cast<uint32_t>((start + memory_line * s.stride_bytes) & kBankMask);
    const uint32_t first = line_start & ~3u;
    const uint32_t count = ((line_start + s.page_bytes + 3) & ~3u) - first;
    if (first + count > kBankSize || !bus.read_memory(s.bank | first, raw.data(), count)) {
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t byte = 0;
        bus.peek(s.bank | ((first + i) & kBankMask), Width::Byte, byte);
        raw[i] = static_cast<uint8_t>(byte);
      }
    }
    uint8_t* pixel = line.data();
    for (uint32_t i = 0; i < s.page_bytes; ++i, pixel += pixels_per_byte)
      std::memcpy(pixel, levels[raw[((line_start + i) ^ swap) - first]].data(), 8);
    fetched = memory_line;
  };

  for (int y = 0; y < shown_lines; ++y) {
    uint8_t* row = &out.levels[static_cast<size_t>(first_line + y) * out.width];
    // Where the row starts in the stream, then its pixels as many at a time as a fetched line
    // holds.
    const uint64_t n = static_cast<uint64_t>(y) * s.line_pixels;
    uint64_t memory_line = n / pixels_per_fetch_line;
    uint64_t into = n % pixels_per_fetch_line;
    for (int x = 0; x < shown_pixels; ++memory_line, into = 0) {
      if (memory_line != fetched) fetch(memory_line);
      const uint64_t count = std::min<uint64_t>(shown_pixels - x, pixels_per_fetch_line - into);
      std::memcpy(row + x, line.data() + into, count);
      x += static_cast<int>(count);
    }
  }
}

LcdFrame LcdController::frame(int width, int height) const {
  LcdFrame out;
  out.width = width;
  out.height = height;
  out.video_on = video_on();
  out.levels.assign(static_cast<size_t>(width) * height, 0);
  if (!out.video_on) return out;
  const Scan s = scan();
  if (!s.valid) return out;
  const ByteLevels levels = byte_levels(s.bpp);
  if (s.dual) {
    scan_half(s, levels, s.upper, 0, s.lines / 2, out);
    scan_half(s, levels, s.lower, s.lines / 2, s.lines / 2, out);
  } else {
    scan_half(s, levels, s.upper, 0, s.lines, out);
  }
  return out;
}

uint64_t LcdController::changes() {
  const Scan s = scan();
  bool written = false;
  if (s.valid) {
    sim::SystemBus& bus = machine_.bus();
    const int halves = s.dual ? 2 : 1;
    const uint64_t half_bytes = (uint64_t{static_cast<uint32_t>(s.line_pixels)} * (s.lines / halves) * s.bpp + 7) / 8;
    const uint64_t memory_lines = (half_bytes + s.page_bytes - 1) / s.page_bytes;
    // The span the fetches cover, in whole words (BSWP = 0 reads each word from its top).
    const uint64_t span = std::min<uint64_t>((memory_lines - 1) * s.stride_bytes + s.page_bytes + 8, kBankSize);
    for (int half = 0; half < halves; ++half) {
      const uint32_t first = ((half ? s.lower : s.upper) & ~3u) & kBankMask;
      const uint64_t head = std::min<uint64_t>(span, kBankSize - first);
      written |= bus.take_dirty(s.bank | first, static_cast<uint32_t>(head));
      if (head < span) written |= bus.take_dirty(s.bank, static_cast<uint32_t>(span - head));
    }
  }
  if (written && video_on()) ++changes_;
  return changes_;
}

// The change count is not restored: it moves on, so that whoever shows the panel draws the
// restored picture.
void LcdController::save(sim::StateWriter& w) const {
  w.begin_section("lcdc");
  for (uint32_t v : {lcdcon1_, lcdcon2_, lcdcon3_, saddr1_, saddr2_, saddr3_, redlut_, greenlut_, bluelut_, dithmode_})
    w.u32(v);
  for (uint32_t v : dp_) w.u32(v);
  for (uint64_t v : {base_time_, base_cycles_, base_hz_, base_line_cycles_}) w.u64(v);
  w.end_section();
}

void LcdController::restore(sim::StateReader& r) {
  r.begin_section("lcdc");
  for (uint32_t* v : {&lcdcon1_, &lcdcon2_, &lcdcon3_, &saddr1_, &saddr2_, &saddr3_, &redlut_, &greenlut_, &bluelut_, &dithmode_})
    *v = r.u32();
  for (uint32_t& v : dp_) v = r.u32();
  for (uint64_t* v : {&base_time_, &base_cycles_, &base_hz_, &base_line_cycles_}) *v = r.u64();
  if (base_line_cycles_ == 0) r.fail("lines of no cycles");
  r.end_section();
  ++changes_;
  if (timing_listener_) timing_listener_();
}

}  // namespace ev40::soc
