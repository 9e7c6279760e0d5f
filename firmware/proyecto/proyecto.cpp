// The scale's application: the start-up of the board, the product catalogue with its prices
// and the printing of amounts, the clock in the screen's top-right corner, and the checkout
// flow: the screens, the touch zones, the weighing and the receipt on UART0.

#include "common_types.h"
#include "fix_types.h"
#include "keypad.h"
#include "lcd.h"
#include "pbs.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "scaleEmulator.h"
#include "system.h"
#include "timers.h"
#include "ts.h"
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
  for (int16 i = 2; i >= 1; --i) {
    coste = (coste & 0x3ff) * 10;  // ten fraction bits, whatever qm is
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

// The RTC's tick, once a second: the time of day in the strip of the screen's top-right corner
// (x 220 to 319, the 16 pixel lines of a character cell), hours at 240, minutes at 270, seconds
// at 300, without leading zeros. The whole strip is blanked first: a number that loses a digit
// (59 to 0) would otherwise leave its old second digit on the screen. It keeps nothing between
// ticks and draws over whatever the screen shows.
extern "C" void isr_tick(void) __attribute__((interrupt("IRQ")));
extern "C" void isr_tick(void)
{
  rtc_time_t rtc_time;
  rtc_gettime(&rtc_time);
  for (uint16 line = 0; line < 16; ++line)
    for (uint16 row = 220; row < LCD_WIDTH; ++row)
      lcd_putpixel(row, line, WHITE);
  lcd_putint(240, 0, BLACK, rtc_time.hour);
  lcd_putchar(260, 0, BLACK, ':');
  lcd_putint(270, 0, BLACK, rtc_time.min);
  lcd_putchar(290, 0, BLACK, ':');
  lcd_putint(300, 0, BLACK, rtc_time.sec);
  I_ISPC = BIT_TICK;
}

// --- Start-up and the checkout flow -----------------------------------------------------------

namespace {

// Every text of the flow is a constant; the drivers take char *, and none writes through it.
void send(const char *s)
{
  uart0_puts(const_cast<char *>(s));
}

void text(uint16 x, uint16 y, const char *s)
{
  lcd_puts(x, y, BLACK, const_cast<char *>(s));
}

bool within(uint16 value, uint16 low, uint16 high)
{
  return value >= low && value <= high;
}

// The time-of-day dialogue: each number as typed, cut to its low 8 bits, no range check.
void ask_time(rtc_time_t *rtc_time)
{
  send("\n\nIntroduzca nueva hora\n");
  send("  - Hora: ");
  rtc_time->hour = static_cast<uint8>(uart0_getint());
  send("  - Minuto: ");
  rtc_time->min = static_cast<uint8>(uart0_getint());
  send("  - Segundo: ");
  rtc_time->sec = static_cast<uint8>(uart0_getint());
}

void draw_splash(void)
{
  lcd_puts_x2(40, 30, BLACK, const_cast<char *>("Proyecto Vemt"));
  text(0, 80, "Grupo 5:");
  text(20, 100, "Udor Menaxi Trulbeko");
  text(20, 120, "Ezr. Jubo Quembrad Sulvi");
}

void draw_categories(void)
{
  lcd_clear();
  lcd_draw_box(20, 20, 310, 230, BLACK, 5);
  lcd_draw_hline(20, 310, 125, BLACK, 5);
  lcd_puts_x2(100, 65, BLACK, const_cast<char *>("FRUTAS"));
  lcd_puts_x2(90, 170, BLACK, const_cast<char *>("VERDURAS"));
}

// The cells of a product screen, in the order of the catalogue's rows within a category: where
// the name, the price and "euros/kilo" go, and the zone a touch must hit (bounds inclusive).
struct Cell {
  uint16 name_x, name_y, price_x, euros_x, price_y;
  uint16 h_low, h_high, v_low, v_high;
};
constexpr Cell kCells[4] = {
    {50, 60, 25, 60, 80, 21, 159, 21, 119},      // top left
    {200, 60, 175, 210, 80, 161, 317, 21, 119},  // top right
    {50, 170, 25, 60, 190, 21, 159, 121, 237},   // bottom left
    {200, 170, 175, 210, 190, 161, 317, 121, 237},  // bottom right
};

// The first catalogue row of each product screen, and the row whose name is followed by four
// tabs on the receipt instead of five (the longest name, so the columns still line up).
constexpr uint8 kFirstFruit = 0;
constexpr uint8 kFirstVegetable = 4;
constexpr uint8 kBerenjenas = 7;

uint8 *picture(uint8 row)
{
  switch (row) {
    case 0: return FRESAS;
    case 1: return PLATANOS;
    case 2: return NARANJAS;
    case 3: return PERAS;
    case 4: return GUISANTES;
    case 5: return PIMIENTOS;
    case 6: return TOMATES;
    default: return BERENJENAS;
  }
}

void draw_products(uint8 first)
{
  lcd_clear();
  lcd_draw_box(20, 20, 160, 120, BLACK, 2);
  lcd_draw_box(160, 20, 318, 120, BLACK, 2);
  lcd_draw_box(20, 120, 318, 238, BLACK, 2);
  lcd_draw_box(160, 120, 318, 238, BLACK, 2);
  for (uint8 i = 0; i < 4; ++i) {
    const Cell &cell = kCells[i];
    lcd_puts(cell.name_x, cell.name_y, BLACK, productos[first + i].producto);
    lcd_putfix(productos[first + i].precio, QM, cell.price_x, cell.price_y);
    text(cell.euros_x, cell.price_y, "euros/kilo");
  }
}

// Waits for a touch on one of the four products and returns its cell. A touch that hits no
// product (a divider, a margin, the border) is ignored like the border touches, so that every
// purchase has a product: the screen keeps waiting.
uint8 touched_cell(void)
{
  for (;;) {
    uint16 h, v;
    ts_getpos(&h, &v);
    for (uint8 i = 0; i < 4; ++i)
      if (within(h, kCells[i].h_low, kCells[i].h_high) && within(v, kCells[i].v_low, kCells[i].v_high))
        return i;
  }
}

// The emulated load ramps to its weight over a second after the press, and the first non-zero
// reading comes after the press: a second after that reading the ramp is over. A reading must
// also stay the same for 250 ms. Both in milliseconds, counted in steps of sw_delay_ms(1).
constexpr uint16 kRampMs = 1000;
constexpr uint16 kSettleMs = 250;

// Waits for a load and returns its weight once it has settled: non-zero, unchanged for 250 ms,
// and at least the ramp's second after the first non-zero reading, so that a light load whose
// ramp climbs in steps longer than 250 ms is recorded at its final weight. A load only ever
// climbs while it is placed, so a reading below the one before means it is being taken off: the
// second is counted again from there, and a reading of 0 waits for a new load. Nothing is recorded of a load taken off before it settled.
ufix16 settled_weight(void)
{
  for (;;) {
    ufix16 weight;
    while ((weight = scale_getWeight()) == 0) {
    }
    uint16 since_rise = 0, unchanged = 0;
    for (;;) {
      sw_delay_ms(1);
      const ufix16 now = scale_getWeight();
      if (now == 0)
        break;
      if (now < weight)
        since_rise = 0;
      else if (since_rise < kRampMs)
        ++since_rise;
      if (now != weight) {
        weight = now;
        unchanged = 0;
      } else if (unchanged < kSettleMs) {
        ++unchanged;
      }
      if (since_rise >= kRampMs && unchanged >= kSettleMs)
        return weight;
    }
  }
}

void send_closing(ufix32 total)
{
  send("------------------------------------------------");
  send("\nTotal = ");
  uart0_putfix(total, QM);
  uart0_putchar('\n');
  send("\n");
  send("\n");
  send("\n");
  send("***************************************************");
  send("\n");
  send("***************************************************");
  send("\n");
  send("\n");
}

}  // namespace

// In its own section, which the linker script places first, at the image's load address.
__attribute__((section(".text.main"))) int main()
{
  uint8 status;
  ufix16 precio = 0;    // price per kilo of the product chosen last: kept across orders
  ufix32 total = 0;     // the order's running total
  uint16 numProd = 0;   // the purchase's number within the order
  ufix16 coste = 0;     // the purchase's price
  ufix16 weight = 0;    // the purchase's recorded weight: kept across orders
  ufix16 lastWeight = 0;
  uint8 tecla;
  rtc_time_t rtc_time;

  sys_init();      // watchdog off, 64 MHz, interrupts masked behind the dummy handlers, ports, banner
  uart0_init();    // the console at 115200 baud, 8N1
  timers_init();   // every timer stopped and cleared; the software delay calibrated
  lcd_init();      // the controller on the frame buffer, video off
  ts_init();       // the operator calibrates the touch screen; the display goes on
  pbs_init();      // re-initialises every timer
  scale_init();    // timers 4 and 5, the LEDs, the push-buttons' interrupt: after the last timers_init
  rtc_init();      // the clock at its default date, no tick

  rtc_gettime(&rtc_time);  // the date fields keep the default date; the dialogue sets the time
  ask_time(&rtc_time);
  rtc_puttime(&rtc_time);
  rtc_open(isr_tick, 127);  // the clock drawn once a second

  status = 0;
  for (;;) {
    switch (status) {
      case 0:  // splash, on the screen the calibration left blank
        draw_splash();
        sw_delay_ms(2000);
        status = 1;
        break;

      case 1:  // a new order
        send("\nBienvenido!\nSu pedido es el siguiente:");
        send("\nProducto\t\t\t\t\tPeso\t\t\t\t\tPrecio\n");
        numProd = 0;
        total = 0;
        status = 2;
        break;

      case 2: {  // category: a border touch is ignored, any other touch off a zone redraws
        draw_categories();
        for (;;) {
          uint16 h, v;
          ts_getpos(&h, &v);
          if (within(v, 21, 114) && within(h, 21, 309)) {
            lcd_putWallpaper(FRUTAS);
            sw_delay_ms(2000);
            status = 3;
          } else if (within(v, 116, 229) && within(h, 21, 309)) {
            lcd_putWallpaper(VERDURAS);
            sw_delay_ms(2000);
            status = 4;
          }
          if (h > 20 && v > 20)
            break;
        }
        break;
      }

      case 3:    // fruit
      case 4: {  // vegetables
        const uint8 first = status == 3 ? kFirstFruit : kFirstVegetable;
        draw_products(first);
        ++numProd;
        uart0_putint(numProd);
        const uint8 row = static_cast<uint8>(first + touched_cell());
        uart0_putchar(' ');
        uart0_puts(productos[row].producto);
        send(row == kBerenjenas ? "\t\t\t\t" : "\t\t\t\t\t");
        lcd_putWallpaper(picture(row));
        sw_delay_ms(2000);
        precio = productos[row].precio;
        status = 5;
        break;
      }

      case 5:  // weighing
        coste = 0;
        lastWeight = weight;
        lcd_clear();
        text(20, 100, "COLOQUE EL PRODUCTO EN LA BALANZA");
        text(70, 130, "(Pulsar boton)");
        weight = settled_weight();
        if (weight != lastWeight) {
          uart0_putfix(weight, QM);
          send("\t\t\t\t\t");
        }
        lcd_clear();
        text(20, 100, "RETIRE EL PRODUCTO DE LA BALANZA");
        text(70, 130, "(Pulsar boton)");
        while (scale_getWeight() != 0) {
        }
        coste = calculoPrecio(precio, weight);
        total = calculoTotal(total, coste);
        uart0_putfix(coste, QM);
        uart0_putchar('\n');
        status = 6;
        break;

      case 6:  // continue (key 1) or finish (key 0); other keys are ignored
        lcd_clear();
        text(50, 100, "CONTINUAR COMPRANDO: tecla 1 ");
        text(50, 130, "FINALIZAR COMPRA: tecla 0");
        do {
          tecla = keypad_getchar();
        } while (tecla != KEYPAD_KEY0 && tecla != KEYPAD_KEY1);
        if (tecla == KEYPAD_KEY1) {
          status = 2;
        } else {
          send_closing(total);
          status = 1;
        }
        break;
    }
  }
}
