// LCD controller, frame buffer, drawing and text.

#include "lcd.h"

#include "common_types.h"
#include "number_text.h"
#include "s3c44b0x.h"

// The frame buffer. Its own section, so that the linker script can check that it lies within
// one 4 MB region: the controller's LCDBANK (address bits 27..22) is shared by its start and
// end. The loader zero-fills it with the rest of .bss; lcd_init leaves it alone.
alignas(4) __attribute__((section(".bss.lcd_buffer"))) static uint8 lcd_buffer[LCD_BUFFER_SIZE];

// ON while video output is enabled.
constinit static uint8 state = OFF;

namespace {

constexpr uint32 kBytesPerLine = LCD_WIDTH / 2;

bool on_screen(uint16 x, uint16 y)
{
  return x < LCD_WIDTH && y < LCD_HEIGHT;
}

const uint8 *glyph(char ch)
{
  return font + 16 * static_cast<uint8>(ch);
}

}  // namespace

extern "C" void lcd_init(void)
{
  const uint32 start = reinterpret_cast<uint32>(lcd_buffer);
  const uint32 end = start + LCD_BUFFER_SIZE;

  DITHMODE = 0x12210;
  DP1_2 = 0xa5a5;
  DP4_7 = 0xba5da65;
  DP3_5 = 0xa5a5f;
  DP2_3 = 0xd6b;
  DP5_7 = 0xeb7b5ed;
  DP3_4 = 0x7dbe;
  DP4_5 = 0x7ebdf;
  DP6_7 = 0x7fdfbfe;
  REDLUT = 0;                  // the look-up tables play no part in 16-grey mode
  GREENLUT = 0;
  BLUELUT = 0;
  // VCLK 64 MHz / 56, video off.
  LCDCON1 = (28u << LCDCON1_CLKVAL_SHIFT) | LCDCON1_DISMODE_4BIT_SINGLE;
  // Four pixels a VD group: 320 / 4 - 1; 240 lines.
  LCDCON2 = (0u << LCDCON2_LINEBLANK_SHIFT) | (79u << LCDCON2_HOZVAL_SHIFT) | (239u << LCDCON2_LINEVAL_SHIFT);
  LCDCON3 = 0;                 // no self-refresh
  LCDSADDR1 = LCDSADDR1_MODESEL_16GREY | (start >> 1);  // bank and base of the buffer
  LCDSADDR2 = LCDSADDR2_BSWP | ((end >> 1) & LCDSADDR2_LCDBASEL);  // one past its end
  LCDSADDR3 = kBytesPerLine / 2;  // PAGEWIDTH 80 half-words, no offset
  lcd_off();
}

extern "C" void lcd_on(void)
{
  LCDCON1 = LCDCON1 | LCDCON1_ENVID;
  state = ON;
}

extern "C" void lcd_off(void)
{
  LCDCON1 = LCDCON1 & ~LCDCON1_ENVID;
  state = OFF;
}

extern "C" uint8 lcd_status(void)
{
  return state;
}

// Column by column, through the pixel write like every drawing.
extern "C" void lcd_clear(void)
{
  for (uint16 x = 0; x < LCD_WIDTH; ++x)
    for (uint16 y = 0; y < LCD_HEIGHT; ++y)
      lcd_putpixel(x, y, WHITE);
}

extern "C" void lcd_putpixel(uint16 x, uint16 y, uint8 c)
{
  if (!on_screen(x, y) || c > 0xf)
    return;
  const uint16 i = static_cast<uint16>(x / 2 + kBytesPerLine * y);
  const uint32 s = (x & 1) ? 0 : 4;
  uint8 b = lcd_buffer[i];
  b = static_cast<uint8>(b & ~(0xfu << s));
  b = static_cast<uint8>(b | (c << s));
  lcd_buffer[i] = b;
}

extern "C" uint8 lcd_getpixel(uint16 x, uint16 y)
{
  if (!on_screen(x, y))
    return WHITE;
  const uint16 i = static_cast<uint16>(x / 2 + kBytesPerLine * y);
  const uint32 s = (x & 1) ? 0 : 4;
  return static_cast<uint8>((lcd_buffer[i] >> s) & 0xf);
}

// The loops count in 32 bits, so that a band reaching the last line or column ends.
extern "C" void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width)
{
  for (uint32 line = y; line < static_cast<uint32>(y) + width; ++line)
    for (uint32 x = xleft; x <= xright; ++x)
      lcd_putpixel(static_cast<uint16>(x), static_cast<uint16>(line), color);
}

extern "C" void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width)
{
  for (uint32 column = x; column < static_cast<uint32>(x) + width; ++column)
    for (uint32 line = yup; line <= ydown; ++line)
      lcd_putpixel(static_cast<uint16>(column), static_cast<uint16>(line), color);
}

extern "C" void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width)
{
  lcd_draw_hline(xleft, xright, yup, color, width);
  lcd_draw_hline(xleft, xright, ydown, color, width);
  lcd_draw_vline(yup, ydown, xleft, color, width);
  lcd_draw_vline(yup, ydown, xright, color, width);
}

// Rows are stored bottom-up, and a stored 0 is black where the frame buffer's 0 is white.
extern "C" void lcd_putWallpaper(uint8 *bmp)
{
  const uint32 headerSize = bmp[10] + 256u * bmp[11] + 65536u * bmp[12] + 16777216u * bmp[13];
  const uint8 *pixels = bmp + headerSize;
  for (uint32 ySrc = 0; ySrc < LCD_HEIGHT; ++ySrc) {
    const uint32 yDst = LCD_HEIGHT - 1 - ySrc;
    const uint32 offsetSrc = kBytesPerLine * ySrc;
    const uint32 offsetDst = kBytesPerLine * yDst;
    for (uint32 x = 0; x < kBytesPerLine; ++x)
      lcd_buffer[offsetDst + x] = static_cast<uint8>(~pixels[offsetSrc + x]);
  }
}

extern "C" void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch)
{
  const uint8 *bitmap = glyph(ch);
  for (uint32 line = 0; line < 16; ++line)
    for (uint32 row = 0; row < 8; ++row) {
      const bool set = bitmap[line] & (0x80u >> row);
      lcd_putpixel(static_cast<uint16>(x + row), static_cast<uint16>(y + line), set ? color : WHITE);
    }
}

extern "C" void lcd_puts(uint16 x, uint16 y, uint8 color, char *s)
{
  uint16 posX = x;
  const uint16 posY = y;
  for (; *s; ++s) {
    lcd_putchar(posX, posY, color, *s);
    posX = static_cast<uint16>(posX + 9);
  }
}

extern "C" void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  lcd_puts(x, y, color, decimal_text(buf, i));
}

extern "C" void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  lcd_puts(x, y, color, hexadecimal_text(buf, i));
}

// Each font pixel a 2 x 2 block: glyph row r on lines y + 2r and y + 2r + 1, column k on
// x + 2k and x + 2k + 1.
extern "C" void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch)
{
  const uint8 *bitmap = glyph(ch);
  uint32 lineAux = 0;
  for (uint32 line = 0; line < 16; ++line) {
    for (uint32 half = 0; half < 2; ++half) {
      const uint16 py = static_cast<uint16>(y + lineAux + half);
      uint32 rowAux = 0;
      for (uint32 row = 0; row < 8; ++row) {
        const uint8 c = (bitmap[line] & (0x80u >> row)) ? color : WHITE;
        lcd_putpixel(static_cast<uint16>(x + rowAux), py, c);
        lcd_putpixel(static_cast<uint16>(x + rowAux + 1), py, c);
        rowAux += 2;
      }
    }
    lineAux += 2;
  }
}

extern "C" void lcd_puts_x2(uint16 x, uint16 y, uint8 color, char *s)
{
  uint16 posX = x;
  const uint16 posY = y;
  for (; *s; ++s) {
    lcd_putchar_x2(posX, posY, color, *s);
    posX = static_cast<uint16>(posX + 17);
  }
}

extern "C" void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  lcd_puts_x2(x, y, color, decimal_text(buf, i));
}

extern "C" void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  lcd_puts_x2(x, y, color, hexadecimal_text(buf, i));
}
