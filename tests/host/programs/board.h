// What the test programs need of the S3C44B0X and the S3CEV40: a few registers, and the clock
// set-up, UART0 and the halt of every ARM test program (tests/programs/start_up.h).
#pragma once

#include <stdint.h>

#include "start_up.h"

#define REG(address) (*(volatile uint32_t*)(address))
#define UFSTAT0 REG(0x01d00018)
#define URXH0 (*(volatile uint8_t*)0x01d00024)
#define SEGS (*(volatile uint8_t*)0x02140000)
// I/O ports, ADC, PWM timers, interrupt controller, LCD controller, the keypad's rows.
#define PCONB REG(0x01d20008)
#define PDATB REG(0x01d2000c)
#define PCONE REG(0x01d20028)
#define PDATE REG(0x01d2002c)
#define PUPE REG(0x01d20030)
#define PCONG REG(0x01d20040)
#define PDATG REG(0x01d20044)
#define PUPG REG(0x01d20048)
#define EXTINT REG(0x01d20050)
#define ADCCON REG(0x01d40000)
#define ADCPSR REG(0x01d40004)
#define ADCDAT REG(0x01d40008)
#define TCFG0 REG(0x01d50000)
#define TCFG1 REG(0x01d50004)
#define TCON REG(0x01d50008)
#define TCNTB0 REG(0x01d5000c)
#define TCMPB0 REG(0x01d50010)
#define TCNTO0 REG(0x01d50014)
#define TCNTB3 REG(0x01d50030)
#define TCNTO3 REG(0x01d50038)
#define TCNTB4 REG(0x01d5003c)
#define TCNTO4 REG(0x01d50044)
#define INTCON REG(0x01e00000)
#define INTMOD REG(0x01e00008)
#define INTMSK REG(0x01e0000c)
#define I_ISPC REG(0x01e00024)
#define LCDCON1 REG(0x01f00000)
#define LCDCON2 REG(0x01f00004)
#define LCDSADDR1 REG(0x01f00008)
#define LCDSADDR2 REG(0x01f0000c)
#define LCDSADDR3 REG(0x01f00010)
#define LCDCON3 REG(0x01f00040)
#define KEYPAD_ROW(offset) (*(volatile uint8_t*)(0x06000000 + (offset)))

static inline void clock_init() { start_up::clock(); }

// 115200 baud unless a program is built for another rate (0: 4 Mbaud, 2.5 us a byte).
#ifndef UART0_DIVISOR
#define UART0_DIVISOR start_up::kDivisor115200
#endif

static inline void uart0_init() { start_up::uart0(UART0_DIVISOR); }
static inline void uart0_putchar(char c) { start_up::put(c); }
static inline void uart0_puts(const char* s) { start_up::puts(s); }

static inline bool uart0_ready() { return (UFSTAT0 & 0xf) != 0; }
static inline char uart0_getchar() {
  while (!uart0_ready()) {
  }
  return URXH0;
}

// IRQ and FIQ off, then an endless "b .": the firmware's fatal halt.
[[noreturn]] static inline void halt() { start_up::halt(); }
