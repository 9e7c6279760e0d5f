// The S3C44B0X's register addresses and interrupt bits that the tests read and write, as the
// chip's manual gives them, in the order of its memory map: the tests' own copy, apart from the
// models' offsets in ev40/soc, so that a wrong offset there is seen rather than shared.
#pragma once

#include <cstdint>

namespace ev40::chip_registers {

// UART0.
constexpr uint32_t kUfstat0 = 0x01d00018;

// I/O ports.
constexpr uint32_t kPconb = 0x01d20008, kPdatb = 0x01d2000c;
constexpr uint32_t kPcone = 0x01d20028, kPdate = 0x01d2002c;
constexpr uint32_t kPcong = 0x01d20040, kPdatg = 0x01d20044;
constexpr uint32_t kExtint = 0x01d20050, kExtintpnd = 0x01d20054;

// ADC.
constexpr uint32_t kAdccon = 0x01d40000, kAdcpsr = 0x01d40004, kAdcdat = 0x01d40008;

// PWM timers.
constexpr uint32_t kTcfg0 = 0x01d50000, kTcfg1 = 0x01d50004, kTcon = 0x01d50008;
constexpr uint32_t kTcntb0 = 0x01d5000c;

// RTC.
constexpr uint32_t kRtccon = 0x01d70040, kTicnt = 0x01d7008c;

// Interrupt controller.
constexpr uint32_t kIntcon = 0x01e00000, kIntpnd = 0x01e00004, kIntmod = 0x01e00008;
constexpr uint32_t kIntmsk = 0x01e0000c, kIIspc = 0x01e00024;

// LCD controller.
constexpr uint32_t kLcdcon1 = 0x01f00000, kLcdsaddr1 = 0x01f00008;

// The sources' bits in INTPND, INTMSK and I_ISPC, and INTMSK's global mask.
constexpr uint32_t kBitUtxd0 = 1u << 3;
constexpr uint32_t kBitTimer5 = 1u << 8;
constexpr uint32_t kBitTimer0 = 1u << 13;
constexpr uint32_t kBitTick = 1u << 20;
constexpr uint32_t kBitEint4567 = 1u << 21;
constexpr uint32_t kBitGlobal = 1u << 26;

}  // namespace ev40::chip_registers
