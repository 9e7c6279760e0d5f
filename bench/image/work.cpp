// The benchmark's work: the kind of load the scale's screen puts on the core, on memory only.
// Each frame clears a 320 x 240 frame buffer of 4-bit pixels, draws filled boxes, outlines
// and lines pixel by pixel (read-modify-write of a nibble each), computes a page of weighings
// (weight, price per unit, total, difference to a reference) with integer divisions by
// divisors known only at run time, so that they go through libgcc's __aeabi_uidiv and
// __aeabi_idiv, prints the numbers as text in a small font, and folds the frame into a
// checksum. bench_main returns the checksum of all frames and of the printed numbers.
#include <stdint.h>

// Tables with external linkage, so that the compiler cannot fold the divisions by their
// entries into multiplications.
// Grams in one unit of each kind of article (kilogram, 100 g, pound, ounce, piece of 250 g).
uint32_t unit_grams[] = {1000, 100, 454, 28, 250};
// Bases the figures are printed in: decimal first.
int32_t bases[] = {10, 16, 8, 7, 10, 3};
uint32_t cents_per_euro = 100;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRowBytes = kWidth / 2;
constexpr int kFrameWords = kRowBytes * kHeight / 4;

// Two pixels a byte, the left one in the high nibble.
alignas(4) uint8_t frame[kRowBytes * kHeight];

// ---------------------------------------------------------------------------------------------
// Pseudo-random numbers (xorshift32): the same sequence on every core.

uint32_t random_state;

uint32_t next_random() {
  uint32_t x = random_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  random_state = x;
  return x;
}

// A value in [0, n) without a division (n < 65536).
int random_below(uint32_t n) { return static_cast<int>(((next_random() >> 16) * n) >> 16); }

// ---------------------------------------------------------------------------------------------
// Drawing.

void clear(uint32_t colour) {
  uint32_t pattern = (colour & 15) * 0x11111111u;
  uint32_t* words = reinterpret_cast<uint32_t*>(frame);
  for (int i = 0; i < kFrameWords; ++i) words[i] = pattern;
}

inline void put_pixel(int x, int y, uint32_t colour) {
  if (static_cast<unsigned>(x) >= kWidth || static_cast<unsigned>(y) >= kHeight) return;
  uint8_t* p = &frame[y * kRowBytes + (x >> 1)];
  if (x & 1)
    *p = static_cast<uint8_t>((*p & 0xf0) | colour);
  else
    *p = static_cast<uint8_t>((*p & 0x0f) | (colour << 4));
}

void fill_box(int x0, int y0, int x1, int y1, uint32_t colour) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) put_pixel(x, y, colour);
}

int abs_int(int v) { return v < 0 ? -v : v; }

// Bresenham's line, both end points included.
void draw_line(int x0, int y0, int x1, int y1, uint32_t colour) {
  int dx = abs_int(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -abs_int(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    put_pixel(x0, y0, colour);
    if (x0 == x1 && y0 == y1) break;
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// A line stepped in 16.16 fixed point: the steps come from a signed division.
void draw_line_fixed(int x0, int y0, int x1, int y1, uint32_t colour) {
  int dx = x1 - x0, dy = y1 - y0;
  int steps = abs_int(dx) > abs_int(dy) ? abs_int(dx) : abs_int(dy);
  if (steps == 0) {
    put_pixel(x0, y0, colour);
    return;
  }
  int step_x = (dx * 65536) / steps;
  int step_y = (dy * 65536) / steps;
  int x = x0 * 65536 + 32768, y = y0 * 65536 + 32768;
  for (int i = 0; i <= steps; ++i) {
    put_pixel(x >> 16, y >> 16, colour);
    x += step_x;
    y += step_y;
  }
}

void draw_frame_box(int x0, int y0, int x1, int y1, uint32_t colour) {
  draw_line(x0, y0, x1, y0, colour);
  draw_line(x1, y0, x1, y1, colour);
  draw_line(x1, y1, x0, y1, colour);
  draw_line(x0, y1, x0, y0, colour);
}

// ---------------------------------------------------------------------------------------------
// A 3 x 5 font for numbers, drawn as pictures and turned into bit rows at compile time.

constexpr char kGlyphChars[] = "0123456789abcdef-. ";
constexpr int kGlyphCount = sizeof(kGlyphChars) - 1;
constexpr const char* kGlyphPictures[kGlyphCount] = {
    "###" "#.#" "#.#" "#.#" "###",  // 0
    ".#." "##." ".#." ".#." "###",  // 1
    "###" "..#" "###" "#.." "###",  // 2
    "###" "..#" ".##" "..#" "###",  // 3
    "#.#" "#.#" "###" "..#" "..#",  // 4
    "###" "#.." "###" "..#" "###",  // 5
    "###" "#.." "###" "#.#" "###",  // 6
    "###" "..#" ".#." ".#." ".#.",  // 7
    "###" "#.#" "###" "#.#" "###",  // 8
    "###" "#.#" "###" "..#" "###",  // 9
    ".#." "#.#" "###" "#.#" "#.#",  // a
    "##." "#.#" "##." "#.#" "##.",  // b
    ".##" "#.." "#.." "#.." ".##",  // c
    "##." "#.#" "#.#" "#.#" "##.",  // d
    "###" "#.." "##." "#.." "###",  // e
    "###" "#.." "##." "#.." "#..",  // f
    "..." "..." "###" "..." "...",  // -
    "..." "..." "..." "..." ".#.",  // .
    "..." "..." "..." "..." "...",  // space
};

struct Font {
  uint8_t rows[kGlyphCount][5];
};

constexpr Font make_font() {
  Font font{};
  for (int g = 0; g < kGlyphCount; ++g)
    for (int r = 0; r < 5; ++r) {
      uint8_t bits = 0;
      for (int c = 0; c < 3; ++c)
        if (kGlyphPictures[g][r * 3 + c] == '#') bits |= static_cast<uint8_t>(4 >> c);
      font.rows[g][r] = bits;
    }
  return font;
}

constexpr Font kFont = make_font();

int glyph_index(char c) {
  for (int g = 0; g < kGlyphCount; ++g)
    if (kGlyphChars[g] == c) return g;
  return kGlyphCount - 1;
}

// Draws `text` with its top left corner at (x, y), each font dot a `scale` x `scale` box.
// Returns the x after the text.
int draw_text(int x, int y, const char* text, uint32_t colour, int scale) {
  for (; *text; ++text) {
    const uint8_t* rows = kFont.rows[glyph_index(*text)];
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c)
        if (rows[r] & (4 >> c))
          fill_box(x + c * scale, y + r * scale, x + c * scale + scale - 1,
                   y + r * scale + scale - 1, colour);
    x += 4 * scale;
  }
  return x;
}

// ---------------------------------------------------------------------------------------------
// Numbers as text. The base is a run-time value: every digit costs a division and a remainder.

int format_unsigned(uint32_t value, uint32_t base, char* out) {
  char digits[33];
  int n = 0;
  do {
    digits[n++] = kGlyphChars[value % base];
    value /= base;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return n;
}

int format_signed(int32_t value, int32_t base, char* out) {
  char digits[34];
  int n = 0;
  bool negative = value < 0;
  do {
    int32_t digit = value % base;  // negative for a negative value
    digits[n++] = kGlyphChars[digit < 0 ? -digit : digit];
    value /= base;
  } while (value != 0);
  if (negative) digits[n++] = '-';
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return n;
}

// A price in cents as "euros.cents", the split by a run-time hundred.
int format_price(uint32_t cents, uint32_t hundred, char* out) {
  int n = format_unsigned(cents / hundred, 10, out);
  out[n++] = '.';
  uint32_t rest = cents % hundred;
  out[n++] = kGlyphChars[rest / 10];
  out[n++] = kGlyphChars[rest % 10];
  out[n] = '\0';
  return n;
}

uint32_t hash_text(uint32_t h, const char* text) {
  for (; *text; ++text) h = (h ^ static_cast<uint8_t>(*text)) * 16777619u;
  return h;
}

// ---------------------------------------------------------------------------------------------
// One frame.

uint32_t draw_weighings(int frame_number) {
  uint32_t h = 2166136261u;
  char text[40];
  uint32_t sum_totals = 0;
  int rows = 14;
  for (int row = 0; row < rows; ++row) {
    int y = 24 + row * 15;
    uint32_t weight = static_cast<uint32_t>(random_below(20000)) + 5;    // grams
    uint32_t unit = unit_grams[random_below(5)];                         // grams a unit
    uint32_t price = static_cast<uint32_t>(random_below(5000)) + 1;      // cents a unit
    uint32_t total = weight * price / unit;                              // cents
    int32_t reference = random_below(20000);
    int32_t difference = static_cast<int32_t>(weight) - reference;
    sum_totals += total;

    format_unsigned(weight, static_cast<uint32_t>(bases[0]), text);
    h = hash_text(h, text);
    int x = draw_text(4, y, text, 15, 2);
    format_price(price, cents_per_euro, text);
    h = hash_text(h, text);
    x = draw_text(x + 6, y, text, 12, 2);
    format_price(total, cents_per_euro, text);
    h = hash_text(h, text);
    x = draw_text(x + 6, y, text, 14, 2);
    format_signed(difference / static_cast<int32_t>(unit), bases[(frame_number + row) % 6], text);
    h = hash_text(h, text);
    draw_text(x + 6, y + 4, text, 9, 1);
  }
  // The mean total and a line of figures in every base.
  format_price(sum_totals / static_cast<uint32_t>(rows), cents_per_euro, text);
  h = hash_text(h, text);
  draw_text(4, 4, text, 0, 3);
  int x = 120;
  for (int b = 0; b < 6; ++b) {
    format_signed(-static_cast<int32_t>(sum_totals >> b), bases[b], text);
    h = hash_text(h, text);
    x = draw_text(x, 6, text, 1, 1) + 4;
  }
  return h;
}

void draw_shapes() {
  for (int i = 0; i < 10; ++i) {
    int x0 = random_below(kWidth - 40), y0 = random_below(kHeight - 30);
    int x1 = x0 + 8 + random_below(60), y1 = y0 + 6 + random_below(40);
    fill_box(x0, y0, x1, y1, static_cast<uint32_t>(random_below(16)));
    draw_frame_box(x0 - 1, y0 - 1, x1 + 1, y1 + 1, static_cast<uint32_t>(random_below(16)));
  }
  for (int i = 0; i < 20; ++i) {
    int x0 = random_below(kWidth + 40) - 20, y0 = random_below(kHeight + 40) - 20;
    int x1 = random_below(kWidth + 40) - 20, y1 = random_below(kHeight + 40) - 20;
    uint32_t colour = static_cast<uint32_t>(random_below(16));
    if (i & 1)
      draw_line_fixed(x0, y0, x1, y1, colour);
    else
      draw_line(x0, y0, x1, y1, colour);
  }
}

uint32_t frame_checksum() {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(frame);
  uint32_t sum = 0;
  for (int i = 0; i < kFrameWords; ++i) sum = ((sum << 5) | (sum >> 27)) ^ words[i];
  return sum;
}

}  // namespace

extern "C" uint32_t bench_main(uint32_t frames) {
  random_state = 0x2545f491u;
  uint32_t checksum = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    clear(f);
    draw_shapes();
    uint32_t text_hash = draw_weighings(static_cast<int>(f));
    checksum = (checksum * 31u) ^ frame_checksum() ^ text_hash;
  }
  return checksum;
}
