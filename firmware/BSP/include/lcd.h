// The board's 320 x 240 LCD panel at 16 grey levels: the controller scans a 4-bit frame buffer
// in SDRAM continuously, and everything on the screen is drawn by the processor into that
// buffer. Also here: text in 8 x 16 cells from the font `font` (font8x16.cpp) and in double
// size, 16 x 32.
//
// Frame buffer: line y is the 160 bytes from 160 * y; pixel (x, y) is in byte 160 * y + x / 2,
// the even x in the high nibble. A colour is a grey level 0 (WHITE) .. 15 (BLACK).
//
// Off the screen: a pixel with x >= LCD_WIDTH or y >= LCD_HEIGHT, or a colour above 15, is
// ignored by lcd_putpixel (nothing in the buffer changes), and lcd_getpixel reads WHITE there;
// every drawing goes through lcd_putpixel, so a line, box or text that runs off the screen is
// cut at its edge and never writes outside the buffer.
//
// Nothing here takes a lock: the clock's tick handler draws into the same buffer. A pixel is
// a read-modify-write of the byte it shares with its neighbour, so a tick between the two can
// lose one of the clock's pixels until its next redraw, a second later.
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

#define LCD_WIDTH        320
#define LCD_HEIGHT       240
#define LCD_BUFFER_SIZE  (LCD_WIDTH * LCD_HEIGHT / 2)

#define BLACK      0xf
#define WHITE      0x0
#define LIGHTGRAY  0x5
#define DARKGRAY   0xa

extern "C" {

// The 8 x 16 font: glyph of code c in bytes 16 * c .. 16 * c + 15, top row first, bit 7 the
// leftmost column.
extern const uint8 font[4096];

// Programs the controller for the frame buffer (16 greys, 4-bit single scan) and turns video
// off; the buffer keeps what it holds.
void lcd_init(void);
void lcd_on(void);
void lcd_off(void);
// ON while video output is enabled, OFF otherwise.
uint8 lcd_status(void);

// Every pixel WHITE.
void lcd_clear(void);
void lcd_putpixel(uint16 x, uint16 y, uint8 c);
uint8 lcd_getpixel(uint16 x, uint16 y);
// Band of pixels xleft..xright, lines y..y + width - 1 (it grows downward).
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
// Band of columns x..x + width - 1, lines yup..ydown (it grows rightward).
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
// The four bands of a rectangle's outline: the top and left inside it, the bottom and right
// outside (they grow down and right from ydown and xright).
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);
// Copies a 320 x 240 4-bit BMP file image (palette index 0 black, 15 white) over the whole
// frame buffer; the header is not checked.
void lcd_putWallpaper(uint8 *bmp);

// Text, left-aligned at (x, y), the top-left pixel of the first cell. Each cell is painted
// whole: glyph pixels in `color`, the rest WHITE. Strings advance 9 pixels a character (17 in
// double size) with no wrapping; numbers are signed decimal or lower-case hexadecimal with no
// leading zeros, every int32 and uint32 in full.
void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, char *s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, char *s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

}

#endif
