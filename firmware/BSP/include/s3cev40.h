// The S3CEV40 board around the S3C44B0X: its memory map, the RAM handler table that its boot
// code dispatches every exception and interrupt through, the board's interrupt lines, and the
// debounce times of its keys.
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "s3c44b0x.h"

// --- Clocks -----------------------------------------------------------------------------------
#define CLKIN   8000000      // crystal, Hz
#define MCLK    64000000     // processor and peripheral clock once the PLL is set, Hz

// --- Memory map -------------------------------------------------------------------------------
#define ROM_START_ADDRESS     0x00000000   // boot ROM (bank 0), 2 MB
#define ROM_END_ADDRESS       0x001fffff
#define DEVICES_START_ADDRESS 0x01c00000   // special registers and the chip-select banks
#define DEVICES_END_ADDRESS   0x0bffffff
#define SDRAM_START_ADDRESS   0x0c000000   // SDRAM (bank 6), 8 MB
#define SDRAM_END_ADDRESS     0x0c7fffff
#define IMAGE_START_ADDRESS   0x0c100000   // where the development host loads the firmware

// The segment display: an 8-bit latch in bank 1 (nGCS1), written a byte at a time.
#define SEGS_ADDR    0x02140000
#define SEGS         (*(volatile uint8 *)SEGS_ADDR)

// The keypad: its buffer in bank 3 (nGCS3); a read at an offset selecting one row returns that
// row's four keys in the low nibble, 0 for a pressed key.
#define KEYPAD_ADDR  0x06000000

// --- RAM handler table ------------------------------------------------------------------------
// 34 handler addresses at the top of SDRAM: the exception vectors in their order (with a
// reserved word), then source b of the interrupt controller at ISR_TABLE_ADDR + 0x20 + 4 * b.
// Installing a handler is one store: pISR_TIMER0 = (uint32)isr;
#define ISR_TABLE_ADDR  0x0c7fff00
#define ISR_SLOT(n)     (*(volatile uint32 *)(ISR_TABLE_ADDR + 4 * (n)))

#define pISR_RESET     ISR_SLOT(0)
#define pISR_UNDEF     ISR_SLOT(1)
#define pISR_SWI       ISR_SLOT(2)
#define pISR_PABORT    ISR_SLOT(3)
#define pISR_DABORT    ISR_SLOT(4)
#define pISR_RESERVED  ISR_SLOT(5)    // the reserved vector: never written by the firmware
#define pISR_IRQ       ISR_SLOT(6)
#define pISR_FIQ       ISR_SLOT(7)
#define pISR_ADC       ISR_SLOT(8 + 0)
#define pISR_RTC       ISR_SLOT(8 + 1)
#define pISR_UTXD1     ISR_SLOT(8 + 2)
#define pISR_UTXD0     ISR_SLOT(8 + 3)
#define pISR_SIO       ISR_SLOT(8 + 4)
#define pISR_IIC       ISR_SLOT(8 + 5)
#define pISR_URXD1     ISR_SLOT(8 + 6)
#define pISR_URXD0     ISR_SLOT(8 + 7)
#define pISR_TIMER5    ISR_SLOT(8 + 8)
#define pISR_TIMER4    ISR_SLOT(8 + 9)
#define pISR_TIMER3    ISR_SLOT(8 + 10)
#define pISR_TIMER2    ISR_SLOT(8 + 11)
#define pISR_TIMER1    ISR_SLOT(8 + 12)
#define pISR_TIMER0    ISR_SLOT(8 + 13)
#define pISR_UERR01    ISR_SLOT(8 + 14)
#define pISR_WDT       ISR_SLOT(8 + 15)
#define pISR_BDMA1     ISR_SLOT(8 + 16)
#define pISR_BDMA0     ISR_SLOT(8 + 17)
#define pISR_ZDMA1     ISR_SLOT(8 + 18)
#define pISR_ZDMA0     ISR_SLOT(8 + 19)
#define pISR_TICK      ISR_SLOT(8 + 20)
#define pISR_PB        ISR_SLOT(8 + 21)   // EINT4..7: the push-buttons
#define pISR_ETHERNET  ISR_SLOT(8 + 22)   // EINT3
#define pISR_TS        ISR_SLOT(8 + 23)   // EINT2: the touch screen
#define pISR_KEYPAD    ISR_SLOT(8 + 24)   // EINT1: the keypad
#define pISR_USB       ISR_SLOT(8 + 25)   // EINT0

// --- The board's interrupt lines --------------------------------------------------------------
// In INTPND, INTMSK, I_ISPC, ...
#define BIT_PB         BIT_EINT4567   // push-buttons (EINT6 left, EINT7 right)
#define BIT_ETHERNET   BIT_EINT3
#define BIT_TS         BIT_EINT2
#define BIT_KEYPAD     BIT_EINT1
#define BIT_USB        BIT_EINT0
// In EXTINTPND.
#define BIT_RIGHTPB    (1u << 3)      // EINT7
#define BIT_LEFTPB     (1u << 2)      // EINT6
#define BIT_IDE_INTRQ  (1u << 1)      // EINT5
#define BIT_IDE_DMACK  (1u << 0)      // EINT4

// --- Debounce times (ms) ----------------------------------------------------------------------
#define KEYPAD_KEYDOWN_DELAY  30
#define KEYPAD_KEYUP_DELAY    100
#define PB_KEYDOWN_DELAY      30
#define PB_KEYUP_DELAY        100
#define TS_DOWN_DELAY         20

#endif
