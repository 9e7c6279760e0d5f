// System start-up and the dummy handlers of every exception and interrupt source.

#include "system.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

static void port_init(void);
static void install_dummy_isr(void);
static void show_sys_info(void);

extern "C" void sys_init(void)
{
  WTCON = WTCON_OFF;
  INTMSK = 0xffffffff;        // every source masked, and the global mask bit
  LOCKTIME = 0xfff;           // PLL lock time: 4095 crystal cycles, about 512 us
  // (MDIV + 8) * 8 MHz / ((PDIV + 2) * 2^SDIV) = 64 * 8 MHz / (4 * 2) = 64 MHz; the chip
  // holds MCLK until the PLL has locked.
  PLLCON = (56u << PLLCON_MDIV_SHIFT) | (2u << PLLCON_PDIV_SHIFT) | (1u << PLLCON_SDIV_SHIFT);
  CLKSLOW = 8u << CLKSLOW_VAL_SHIFT;  // MCLK from the PLL, PLL on
  CLKCON = CLKCON_ALL_CLOCKS;  // not idle, not stopped
  SBUSCON = SBUSCON_FIXED | 0x1b;  // in the order LCD DMA, BDMA, ZDMA, external bus request
  SYSCFG = SYSCFG_CACHE_OFF;
  I_PMST = 0x1f1b;            // interrupt priorities as at reset
  I_PSLV = 0x1b1b1b1b;
  INTMOD = 0;                 // every source an IRQ
  install_dummy_isr();        // a handler in every slot before anything can be let through
  EXTINTPND = 0xff;           // nothing pending from EINT4..7
  I_ISPC = 0x1fffffff;        // nor anywhere else
  INTCON = INTCON_FIQ_OFF;    // vectored IRQ, IRQ line on
  SET_OPMODE(SVCMODE);
  SET_IRQFLAG(0);             // IRQ on in the core: every source is still masked
  SET_FIQFLAG(1);             // FIQ off
  port_init();
  uart0_init();
  show_sys_info();
}

// Each port in turn: the data register first, so that every pin that becomes an output starts
// high (the LEDs on PB9 and PB10 dark), then its function, then its pull-ups (1: pull-up off).
static void port_init(void)
{
  PDATA = 0xffffffff;
  PCONA = 0xfe;               // PA1..PA7 ADDR16..ADDR22; PA0, PA8, PA9 outputs

  PDATB = 0xffffffff;
  PCONB = 0x14f;              // PB0..PB3 SDRAM, PB6 nGCS1 (segments), PB8 nGCS3 (keypad); rest outputs

  PDATC = 0xffffffff;
  PCONC = 0x5ff555ff;         // PC0..PC3 IIS, PC10..PC13 UART1; PC4..PC9, PC14, PC15 outputs
  PUPC = 0x94fb;

  PDATD = 0xffffffff;
  PCOND = 0xaaaa;             // PD0..PD7 LCD controller
  PUPD = 0xff;

  PDATE = 0xffffffff;
  PCONE = 0x255a9;            // PE1 TxD0, PE2 RxD0, PE3 TOUT0, PE8 CODECLK; PE0, PE4..PE7 outputs
  PUPE = 0x1fb;               // pull-up on RxD0 only

  PDATF = 0xffffffff;
  PCONF = 0x251a;             // PF0 IICSCL, PF1 IICSDA; PF2, PF4..PF6 outputs; PF3, PF7, PF8 inputs
  PUPF = 0x74;

  PDATG = 0xffffffff;
  PCONG = 0xf5ff;             // PG0..PG3, PG6, PG7 EINT0..3, EINT6, EINT7; PG4, PG5 outputs
  PUPG = 0x30;

  SPUCR = 7;                  // data bus pull-ups off; pins high-impedance in STOP mode
  EXTINT = 0x22000220;        // EINT1, EINT2, EINT6, EINT7 falling edge; the others low level
}

// The dummy handlers, in the order of their slots; each X(name) stands for isr_<name>_dummy in
// pISR_<name>.
#define DUMMY_HANDLERS(X)                                                                      \
  X(UNDEF) X(SWI) X(PABORT) X(DABORT) X(IRQ) X(FIQ)                                            \
  X(ADC) X(RTC) X(UTXD1) X(UTXD0) X(SIO) X(IIC) X(URXD1) X(URXD0)                              \
  X(TIMER5) X(TIMER4) X(TIMER3) X(TIMER2) X(TIMER1) X(TIMER0)                                  \
  X(UERR01) X(WDT) X(BDMA1) X(BDMA0) X(ZDMA1) X(ZDMA0) X(TICK)                                 \
  X(PB) X(ETHERNET) X(TS) X(KEYPAD) X(USB)

// The report, the code on the display, and the end: no return, no pending flag cleared.
#define DEFINE_DUMMY_HANDLER(name)                                                             \
  extern "C" void isr_##name##_dummy(void)                                                     \
  {                                                                                            \
    static constexpr char message[] = "\n\n*** ERROR FATAL: ejecutando isr_" #name "_dummy";  \
    uart0_puts(const_cast<char *>(message));                                                   \
    SEGS = 0x75;                                                                               \
    for (;;) {                                                                                 \
    }                                                                                          \
  }

DUMMY_HANDLERS(DEFINE_DUMMY_HANDLER)

// One store per slot, rising; pISR_RESET and the reserved word keep what the boot code left.
static void install_dummy_isr(void)
{
#define INSTALL_DUMMY_HANDLER(name) pISR_##name = (uint32)isr_##name##_dummy;
  DUMMY_HANDLERS(INSTALL_DUMMY_HANDLER)
#undef INSTALL_DUMMY_HANDLER
}

static void show_sys_info(void)
{
  static constexpr char banner[] =
      "\n\nPracticas Vemt:\nUdor Menaxi Trulbeko\nEzrandelo Jubo Quembrad Sulvi";
  uart0_puts(const_cast<char *>(banner));
}

extern "C" void sleep(void)
{
  CLKCON |= CLKCON_IDLE;     // ends at the next interrupt
}
