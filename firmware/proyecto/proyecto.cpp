// The scale's application: the start-up of the board, the product catalogue with its prices
// and the printing of amounts, the clock in the screen's top-right corner and, later, the
// checkout flow.

#include "common_types.h"
#include "fix_types.h"
#include "lcd.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "scaleEmulator.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

// --- Catalogue and prices ---------------------------------------------------------------------

// Fractional bits of every amount and weight: prices per kilo, prices and weights are ufix16
// (0 to 63.999 in steps of 1/1024); an order's running total is a ufix32 with the same q, so
// that no real order wraps it.
#define QM 10

// The ten pictures, 320 x 240 4-bit BMP files that the development host places in SDRAM
// before the start, one every 64 KB.
#define VERDURAS    ((uint8 *)0x0c210000)
#define GUISANTES   ((uint8 *)0x0c220000)
#define PIMIENTOS   ((uint8 *)0x0c230000)
#define TOMATES     ((uint8 *)0x0c240000)
#define BERENJENAS  ((uint8 *)0x0c250000)
#define FRUTAS      ((uint8 *)0x0c260000)
#define FRESAS      ((uint8 *)0x0c270000)
#define PLATANOS    ((uint8 *)0x0c280000)
#define NARANJAS    ((uint8 *)0x0c290000)
#define PERAS       ((uint8 *)0x0c2a0000)

typedef struct {
  char producto[20];  // name in capitals, NUL-padded
  ufix16 precio;      // euros per kilo, QM fractional bits
} tProducto;

// Fruit in rows 0..3, vegetables in 4..7, each in the order of its screen (top left, top
// right, bottom left, bottom right). Nothing changes it at run time.
extern "C" {
constinit tProducto productos[8] = {
    {"FRESAS", TOFIX(ufix16, 2.11, QM)},     {"PLATANOS", TOFIX(ufix16, 3.20, QM)},
    {"NARANJAS", TOFIX(ufix16, 4.15, QM)},   {"PERAS", TOFIX(ufix16, 5.40, QM)},
    {"GUISANTES", TOFIX(ufix16, 2.00, QM)},  {"PIMIENTOS", TOFIX(ufix16, 3.10, QM)},
    {"TOMATES", TOFIX(ufix16, 4.35, QM)},    {"BERENJENAS", TOFIX(ufix16, 1.15, QM)},
};
}

// The price of `peso` kilos at `precio` euros a kilo, truncated. Both below 65536, so their
// product fits 32 bits; the price of a purchase on this scale is at most 21.59 (5529 x 4095).
extern "C" ufix16 calculoPrecio(ufix16 precio, ufix16 peso)
{
  ufix32 aux = static_cast<ufix32>(precio) * peso;
  aux = aux >> QM;
  return static_cast<ufix16>(aux);
}

// The running total after a purchase of `coste`: 32 bits, up to 4194303.99 euros.
extern "C" ufix32 calculoTotal(ufix32 total, ufix16 coste)
{
  const ufix32 aux = total + coste;
  return aux;
}

namespace {

// The first and the second decimal of `coste` (qm fractional bits), truncated.
void decimals(ufix32 coste, uint8 qm, int32 (&digit)[2])
{
  const ufix32 fraction_mask = (1u << qm) - 1;
  for (int16 i = 2; i >= 1; --i) {
    coste = (coste & fraction_mask) * 10;
    digit[2 - i] = static_cast<int32>(coste >> qm);
  }
}

int32 integer_part(ufix32 coste, uint8 qm)
{
  return static_cast<int32>(coste >> qm);  // below 2^22 for qm = 10: fits int32
}

uint16 digits(int32 n)
{
  uint16 count = 1;
  for (; n >= 10; n /= 10)
    ++count;
  return count;
}

}  // namespace

// An amount as its integer part, a point and two truncated decimals, no padding: 32768
// (qm 10) is "32.00", 65535 "63.99".
extern "C" void uart0_putfix(ufix32 coste, uint8 qm)
{
  int32 digit[2];
  decimals(coste, qm, digit);
  uart0_putint(integer_part(coste, qm));
  uart0_putchar('.');
  uart0_putint(digit[0]);
  uart0_putint(digit[1]);
}

// The same text in BLACK 8 x 16 cells from (x, y): a one-digit integer part at x, the point at
// x + 8, the decimals at x + 15 and x + 25 (the point's cell is mostly blank, so they sit
// close). Each further digit of the integer part moves the rest 9 pixels right, so that a
// larger amount is not overdrawn.
extern "C" void lcd_putfix(ufix32 coste, uint8 qm, uint16 x, uint16 y)
{
  int32 digit[2];
  decimals(coste, qm, digit);
  const int32 whole = integer_part(coste, qm);
  const uint16 shift = static_cast<uint16>(9 * (digits(whole) - 1));
  lcd_putint(x, y, BLACK, whole);
  lcd_putchar(static_cast<uint16>(x + shift + 8), y, BLACK, '.');
  lcd_putint(static_cast<uint16>(x + shift + 15), y, BLACK, digit[0]);
  lcd_putint(static_cast<uint16>(x + shift + 25), y, BLACK, digit[1]);
}

// --- Clock ------------------------------------------------------------------------------------

// The RTC's tick, once a second: the time of day in the top pixel row's strip from x 220 to
// 319, hours at 240, minutes at 270, seconds at 300, without leading zeros. It keeps nothing
// between ticks and draws over whatever the screen shows.
extern "C" void isr_tick(void) __attribute__((interrupt("IRQ")));
extern "C" void isr_tick(void)
{
  rtc_time_t rtc_time;
  rtc_gettime(&rtc_time);
  for (uint16 row = 220, line = 0; row < LCD_WIDTH; ++row)
    lcd_putpixel(row, line, WHITE);
  lcd_putint(240, 0, BLACK, rtc_time.hour);
  lcd_putchar(260, 0, BLACK, ':');
  lcd_putint(270, 0, BLACK, rtc_time.min);
  lcd_putchar(290, 0, BLACK, ':');
  lcd_putint(300, 0, BLACK, rtc_time.sec);
  I_ISPC = BIT_TICK;
}

// --- Start-up and the checkout flow -----------------------------------------------------------

// In its own section, which the linker script places first, at the image's load address.
__attribute__((section(".text.main"))) int main()
{
  sys_init();      // watchdog off, 64 MHz, interrupts masked behind the dummy handlers, ports, banner
  uart0_init();    // the console at 115200 baud, 8N1
  timers_init();   // every timer stopped and cleared; the software delay calibrated
  lcd_init();      // the controller on the frame buffer, video off
  // The touch screen and the push-buttons join here (both run timers_init again).
  scale_init();    // timers 4 and 5, the LEDs, the push-buttons' interrupt: after the last timers_init
  rtc_init();      // the clock at its default date, no tick
  // The time of day typed on the console and rtc_puttime join here.
  rtc_open(isr_tick, 127);  // the clock drawn once a second

  // The checkout flow joins here; until then the scale waits.
  for (;;) {
  }
}
