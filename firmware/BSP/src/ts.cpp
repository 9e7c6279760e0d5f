// The touch panel: drive values on port E, samples through the ADC, the touch line on PG2, and
// the calibration that maps readings to pixels.
//
// The panel's X reading grows from left to right, its Y reading from bottom to top: the
// top-left corner gives the smallest X and the largest Y, the bottom-right corner the largest X
// and the smallest Y.

#include "ts.h"

#include "adc.h"
#include "common_types.h"
#include "lcd.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// The calibration: readings at the left, right, bottom and top edges. File-static at namespace
// scope, so that the image's symbols name them simply (_ZL5Vxmin ...) for a debugger or a test.
static constinit uint16 Vxmin = 0;
static constinit uint16 Vxmax = 0;
static constinit uint16 Vymin = 0;
static constinit uint16 Vymax = 0;
static constinit uint8 state = TS_OFF;

// The centre test's tolerance, in pixels.
#define PX_ERROR 5

namespace {

constexpr uint32 kTouchLine = 1u << 2;  // PDATG: 0 while the panel is pressed
// PDATE drive values (bits 7..4; the rest written 0).
constexpr uint32 kDriveIdle = 0xb0;     // touch detection on PG2
constexpr uint32 kDriveX = 0x60;        // X across the panel, read on AIN1
constexpr uint32 kDriveY = 0x90;        // Y across the panel, read on AIN0

bool pressed(void)
{
  return (PDATG & kTouchLine) == 0;
}

void wait_pressed(void)
{
  while (!pressed()) {
  }
}

void wait_released(void)
{
  while (pressed()) {
  }
}

void ts_scan(uint16 *Vx, uint16 *Vy)
{
  PDATE = kDriveX;
  *Vx = adc_getSample(ADC_AIN1);
  PDATE = kDriveY;
  *Vy = adc_getSample(ADC_AIN0);
  PDATE = kDriveIdle;
}

// The clamping tests come first, so a division only ever has a positive divisor: a calibration
// whose maximum does not exceed its minimum sends that axis to its edges.
void ts_sample2coord(uint16 Vx, uint16 Vy, uint16 *x, uint16 *y)
{
  if (Vx < Vxmin)
    *x = 0;
  else if (Vx >= Vxmax)
    *x = LCD_WIDTH - 1;
  else
    *x = static_cast<uint16>((static_cast<int32>(Vx - Vxmin) * LCD_WIDTH) / static_cast<int32>(Vxmax - Vxmin));

  if (Vy <= Vymin)
    *y = LCD_HEIGHT - 1;
  else if (Vy > Vymax)
    *y = 0;
  else
    *y = static_cast<uint16>((static_cast<int32>(Vymax - Vy) * LCD_HEIGHT) / static_cast<int32>(Vymax - Vymin));
}

void prompt(const char *text)
{
  lcd_puts(20, 16, BLACK, const_cast<char *>(text));
}

// A corner's touch: down, settle, scan, up, settle, screen cleared.
void take_corner(uint16 *Vx, uint16 *Vy)
{
  wait_pressed();
  sw_delay_ms(TS_DOWN_DELAY);
  ts_scan(Vx, Vy);
  wait_released();
  sw_delay_ms(TS_DOWN_DELAY);
  lcd_clear();
}

void ts_calibrate(void)
{
  static constexpr char kTopLeft[] = "Pulsar esquina superior izquierda";
  static constexpr char kBottomRight[] = "Pulsar esquina inferior derecha";
  static constexpr char kCentre[] = "Pulsar en el centro";

  lcd_clear();
  lcd_on();
  for (;;) {
    lcd_putpixel(0, 0, BLACK);
    lcd_putpixel(0, 1, BLACK);
    lcd_putpixel(1, 0, BLACK);
    lcd_putpixel(1, 1, BLACK);
    prompt(kTopLeft);
    take_corner(&Vxmin, &Vymax);

    lcd_putpixel(319, 239, BLACK);
    lcd_putpixel(319, 238, BLACK);
    lcd_putpixel(318, 239, BLACK);
    lcd_putpixel(318, 238, BLACK);
    prompt(kBottomRight);
    take_corner(&Vxmax, &Vymin);

    for (uint16 y = 119; y <= 121; ++y)
      for (uint16 x = 159; x <= 161; ++x)
        lcd_putpixel(x, y, BLACK);
    prompt(kCentre);
    uint16 Vx, Vy, x, y;
    wait_pressed();
    sw_delay_ms(TS_DOWN_DELAY);
    ts_scan(&Vx, &Vy);
    wait_released();
    ts_sample2coord(Vx, Vy, &x, &y);
    lcd_clear();

    const int32 dx = static_cast<int32>(x) - LCD_WIDTH / 2;
    const int32 dy = static_cast<int32>(y) - LCD_HEIGHT / 2;
    if (dx >= -PX_ERROR && dx <= PX_ERROR && dy >= -PX_ERROR && dy <= PX_ERROR)
      return;
  }
}

}  // namespace

extern "C" void ts_init(void)
{
  lcd_init();
  adc_init();
  timers_init();
  PDATE = kDriveIdle;
  ts_on();
  ts_calibrate();
  ts_off();
}

extern "C" void ts_on(void)
{
  adc_on();
  state = TS_ON;
}

extern "C" void ts_off(void)
{
  adc_off();
  state = TS_OFF;
}

extern "C" uint8 ts_status(void)
{
  return state;
}

extern "C" void ts_wait_down(void)
{
  wait_pressed();
  sw_delay_ms(TS_DOWN_DELAY);
}

extern "C" void ts_wait_up(void)
{
  wait_pressed();
  sw_delay_ms(TS_DOWN_DELAY);
  wait_released();
}

// A touch let go before its scan ended is not read: the scan mixed the touch with the free
// panel, and ts_wait_up would then wait for a whole further touch, so that the next touch
// would be lost. The read starts again from waiting for a touch.
extern "C" void ts_getpos(uint16 *x, uint16 *y)
{
  uint16 Vx, Vy;
  do {
    ts_wait_down();
    sw_delay_ms(TS_DOWN_DELAY);
    ts_scan(&Vx, &Vy);
  } while (!pressed());
  ts_sample2coord(Vx, Vy, x, y);
  ts_wait_up();
}

extern "C" void ts_getpostime(uint16 *x, uint16 *y, uint16 *ms)
{
  uint16 Vx, Vy;
  do {
    ts_wait_down();
    timer3_start();
    sw_delay_ms(TS_DOWN_DELAY);
    ts_scan(&Vx, &Vy);
  } while (!pressed());
  ts_sample2coord(Vx, Vy, x, y);
  ts_wait_up();
  *ms = static_cast<uint16>(timer3_stop() / 10);
}

// The time-out runs on while a touch let go before its scan ended is dropped.
extern "C" uint8 ts_timeout_getpos(uint16 *x, uint16 *y, uint16 ms)
{
  uint16 Vx, Vy;
  timer3_start_timeout(ms);  // in tenths of a millisecond, as the time-out counts
  do {
    while (!pressed() && !timer3_timeout()) {
    }
    sw_delay_ms(TS_DOWN_DELAY);
    if (timer3_timeout())
      return TS_TIMEOUT;
    sw_delay_ms(TS_DOWN_DELAY);
    ts_scan(&Vx, &Vy);
  } while (!pressed());
  ts_sample2coord(Vx, Vy, x, y);
  ts_wait_up();
  return TS_OK;
}

extern "C" void ts_open(void (*isr)(void))
{
  pISR_TS = reinterpret_cast<uint32>(isr);
  I_ISPC = BIT_TS;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TS);
}

extern "C" void ts_close(void)
{
  INTMSK = INTMSK | BIT_TS;
  pISR_TS = reinterpret_cast<uint32>(isr_TS_dummy);
}
