// What the board's test programs share: the few registers they touch and a polled UART0, on the
// start-up of every ARM test program (tests/programs/start_up.h).
#pragma once

#include <cstdint>

namespace io {

inline volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline volatile uint8_t& reg8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

// Clock and power, the interrupt controller, PWM timer 0 (the PLL and UART0: start_up.h).
constexpr uint32_t CLKSLOW = 0x01d80008;
constexpr uint32_t INTCON = 0x01e00000, INTPND = 0x01e00004, INTMOD = 0x01e00008,
                   INTMSK = 0x01e0000c, I_ISPR = 0x01e00020, I_ISPC = 0x01e00024;
constexpr uint32_t TCFG0 = 0x01d50000, TCFG1 = 0x01d50004, TCON = 0x01d50008,
                   TCNTB0 = 0x01d5000c, TCMPB0 = 0x01d50010;
constexpr uint32_t BIT_TIMER0 = 1u << 13, BIT_GLOBAL = 1u << 26;

// The RAM handler table the boot code dispatches through.
constexpr uint32_t kHandlerTable = 0x0c7fff00;
inline volatile uint32_t& slot(int index) { return reg(kHandlerTable + 4u * index); }
inline volatile uint32_t& source_slot(int bit) { return slot(8 + bit); }
constexpr int kUndefSlot = 1, kSwiSlot = 2, kDabortSlot = 4, kIrqSlot = 6;

// MCLK 64 MHz (CLKSLOW as the firmware leaves it) and UART0 at 115200 baud 8N1 with its FIFOs.
void init();
void put(char c);
void puts(const char* s);
void puthex(uint32_t value);  // eight digits
void putdec(uint32_t value);
// IRQ and FIQ off, then a loop forever: the board sees the program halted.
[[noreturn]] void halt();

template <typename F>
uint32_t address_of(F* f) { return reinterpret_cast<uint32_t>(f); }

}  // namespace io
