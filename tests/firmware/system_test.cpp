// The system module on the virtual board: what sys_init leaves behind (its register writes in
// order, the handler table, the processor and controller state, the ports, the banner), and
// the dummy handlers' report and halt for every unclaimed interrupt source and exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;

constexpr uint32_t kHandlerTable = 0x0c7fff00;
using chip_registers::kIntmsk;
using chip_registers::kIntpnd;
using chip_registers::kIntcon;
using chip_registers::kBitUtxd0;  // set whenever the transmit FIFO empties, masked or not
using chip_registers::kBitGlobal;

const std::string kBanner = "\n\nPracticas Vemt:\nUdor Menaxi Trulbeko\nEzrandelo Jubo Quembrad Sulvi";
const std::string kFatal = "\n\n*** ERROR FATAL: ejecutando ";

// The handler in each slot of the table after sys_init; "" for pISR_RESET and the reserved word.
const char* const kSlotHandlers[34] = {
    "", "isr_UNDEF_dummy", "isr_SWI_dummy", "isr_PABORT_dummy", "isr_DABORT_dummy", "",
    "isr_IRQ_dummy", "isr_FIQ_dummy",
    // source b at slot 8 + b
    "isr_ADC_dummy", "isr_RTC_dummy", "isr_UTXD1_dummy", "isr_UTXD0_dummy", "isr_SIO_dummy",
    "isr_IIC_dummy", "isr_URXD1_dummy", "isr_URXD0_dummy", "isr_TIMER5_dummy", "isr_TIMER4_dummy",
    "isr_TIMER3_dummy", "isr_TIMER2_dummy", "isr_TIMER1_dummy", "isr_TIMER0_dummy",
    "isr_UERR01_dummy", "isr_WDT_dummy", "isr_BDMA1_dummy", "isr_BDMA0_dummy", "isr_ZDMA1_dummy",
    "isr_ZDMA0_dummy", "isr_TICK_dummy", "isr_PB_dummy", "isr_ETHERNET_dummy", "isr_TS_dummy",
    "isr_KEYPAD_dummy", "isr_USB_dummy"};

// The image after sys_init, its banner sent and cleared from the output.
std::unique_ptr<Fixture> started(board::BoardOptions options = {}) {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF, options);
  const auto r = f->call("sys_init", {}, 100 * kMillisecond);
  EXPECT_TRUE(r.returned);
  EXPECT_TRUE(f->run_until_output(kBanner, 20 * kMillisecond));
  f->clear_uart0();
  return f;
}

// The dummy handler's report, the code on the display, and the halt in its exception's mode.
void expect_fatal(Fixture& f, const std::string& handler, cpu::Mode mode) {
  EXPECT_TRUE(f.run_until_output(kFatal + handler, 50 * kMillisecond)) << f.uart0_output();
  f.run_for(10 * kMillisecond);
  EXPECT_EQ(f.uart0_output(), kFatal + handler);  // nothing after the name
  EXPECT_EQ(f.board().segments(), 0x75);
  EXPECT_TRUE(f.machine().halted());
  EXPECT_EQ(f.machine().cpu().mode(), mode);
}

TEST(SysInit, WritesTheStartUpRegistersInOrderThenOnlyUart0) {
  struct Write {
    const char* name;
    uint32_t address;
    uint32_t value;
  };
  const std::vector<Write> expected = {
      {"WTCON", 0x01d30000, 0},
      {"INTMSK", 0x01e0000c, 0xffffffff},
      {"LOCKTIME", 0x01d8000c, 0xfff},
      {"PLLCON", 0x01d80000, 0x38021},
      {"CLKSLOW", 0x01d80008, 8},
      {"CLKCON", 0x01d80004, 0x7ff8},
      {"SBUSCON", 0x01c40000, 0x8000001b},
      {"SYSCFG", 0x01c00000, 0},
      {"I_PMST", 0x01e00014, 0x1f1b},
      {"I_PSLV", 0x01e00010, 0x1b1b1b1b},
      {"INTMOD", 0x01e00008, 0},
      // the handler table is memory, not a device: it is not in the log
      {"EXTINTPND", 0x01d20054, 0xff},
      {"I_ISPC", 0x01e00024, 0x1fffffff},
      {"INTCON", 0x01e00000, 1},
      {"PDATA", 0x01d20004, 0xffffffff},
      {"PCONA", 0x01d20000, 0xfe},
      {"PDATB", 0x01d2000c, 0xffffffff},
      {"PCONB", 0x01d20008, 0x14f},
      {"PDATC", 0x01d20014, 0xffffffff},
      {"PCONC", 0x01d20010, 0x5ff555ff},
      {"PUPC", 0x01d20018, 0x94fb},
      {"PDATD", 0x01d20020, 0xffffffff},
      {"PCOND", 0x01d2001c, 0xaaaa},
      {"PUPD", 0x01d20024, 0xff},
      {"PDATE", 0x01d2002c, 0xffffffff},
      {"PCONE", 0x01d20028, 0x255a9},
      {"PUPE", 0x01d20030, 0x1fb},
      {"PDATF", 0x01d20038, 0xffffffff},
      {"PCONF", 0x01d20034, 0x251a},
      {"PUPF", 0x01d2003c, 0x74},
      {"PDATG", 0x01d20044, 0xffffffff},
      {"PCONG", 0x01d20040, 0xf5ff},
      {"PUPG", 0x01d20048, 0x30},
      {"SPUCR", 0x01d2004c, 7},
      {"EXTINT", 0x01d20050, 0x22000220},
  };

  Fixture f(EV40_FIRMWARE_ELF);
  f.clear_writes();  // the boot code's own
  ASSERT_TRUE(f.call("sys_init", {}, 100 * kMillisecond).returned);
  const auto& writes = f.writes();
  ASSERT_GT(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i << ", expected " << expected[i].name);
    EXPECT_EQ(writes[i].name, expected[i].name);
    EXPECT_EQ(writes[i].address, expected[i].address);
    EXPECT_EQ(writes[i].value, expected[i].value);
    EXPECT_EQ(writes[i].width, cpu::Width::Word);
    if (i > 0) {
      EXPECT_GE(writes[i].time, writes[i - 1].time);
    }
  }
  // Then UART0's set-up and the banner, a byte at a time into UTXH0; nothing else. The UART's
  // rate is divided from MCLK, so its set-up waits for the end of the PLL's lock time (4095
  // cycles of the 8 MHz crystal from the write to PLLCON).
  const sim::Time locked = writes[3].time + 4095 * (sim::kSecond / 8'000'000);
  std::string sent;
  for (size_t i = expected.size(); i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].device, "uart0") << "write " << i << " to " << writes[i].name;
    EXPECT_GE(writes[i].time, locked) << "write " << i << " to " << writes[i].name;
    if (writes[i].name == "UTXH") sent += static_cast<char>(writes[i].value);
  }
  EXPECT_EQ(sent, kBanner);
}

TEST(SysInit, LeavesEverySourceMaskedSupervisorModeWithIrqOnAndFiqOffAt64MHz) {
  auto f = started();
  EXPECT_EQ(f->read32(kIntmsk), 0x07ffffffu);  // every source and the global bit
  EXPECT_EQ(f->read32(kIntpnd) & ~kBitUtxd0, 0u);
  EXPECT_EQ(f->read32(kIntcon), 1u);            // vectored, IRQ line on, FIQ line off
  EXPECT_EQ(f->read32(0x01e00008), 0u);         // INTMOD: no FIQ sources
  const cpu::Arm7tdmi& core = f->machine().cpu();
  EXPECT_EQ(core.mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(core.cpsr() & cpu::psr::I, 0u);
  EXPECT_EQ(core.cpsr() & cpu::psr::F, cpu::psr::F);
  EXPECT_EQ(f->machine().mclk_hz(), 64'000'000u);
  EXPECT_EQ(f->read32(0x01d30000), 0u);         // WTCON: watchdog off
  // Nothing reaches a handler by itself: the board runs on quietly.
  f->run_for(100 * kMillisecond);
  EXPECT_EQ(f->uart0_output(), "");
  EXPECT_FALSE(f->machine().halted());
}

TEST(SysInit, PutsEveryDummyHandlerInItsSlotBeforeClearingAndLeavesResetAndReservedAlone) {
  Fixture f(EV40_FIRMWARE_ELF);
  const uint32_t reset_before = f.read32(kHandlerTable + 0);
  const uint32_t reserved_before = f.read32(kHandlerTable + 5 * 4);
  EXPECT_EQ(reset_before, 0u);  // as the boot code leaves them
  EXPECT_EQ(reserved_before, 0u);
  // The table at the moment the stale requests are cleared: every handler already in place,
  // so that nothing let through afterwards finds an empty slot.
  std::vector<uint32_t> table_at_clear;
  f.on_write([&](const Fixture::RegisterWrite& w) {
    if (w.name == "EXTINTPND" && table_at_clear.empty())
      for (int slot = 0; slot < 34; ++slot) table_at_clear.push_back(f.read32(kHandlerTable + 4 * slot));
  });
  ASSERT_TRUE(f.call("sys_init", {}, 100 * kMillisecond).returned);
  f.on_write(nullptr);
  ASSERT_EQ(table_at_clear.size(), 34u) << "EXTINTPND was written";
  for (int slot = 0; slot < 34; ++slot)
    EXPECT_EQ(table_at_clear[slot], f.read32(kHandlerTable + 4 * slot)) << "slot " << slot << " filled after the clear";
  for (int slot = 0; slot < 34; ++slot) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    const std::string handler = kSlotHandlers[slot];
    const uint32_t value = f.read32(kHandlerTable + 4 * slot);
    if (handler.empty()) {
      EXPECT_EQ(value, slot == 0 ? reset_before : reserved_before);
    } else {
      EXPECT_EQ(value, f.symbol(handler)) << handler;
      EXPECT_EQ(value & 1, 0u) << handler << " is ARM code";
    }
  }
}

TEST(SysInit, BannerIsTheFirstOutput) {
  Fixture f(EV40_FIRMWARE_ELF);
  ASSERT_TRUE(f.call("sys_init", {}, 100 * kMillisecond).returned);
  f.run_for(20 * kMillisecond);
  EXPECT_EQ(f.uart0_output(), kBanner);
}

TEST(SysInit, EveryOutputPinStartsHighSoTheLedsAreDark) {
  auto f = started();
  soc::IoPorts& ports = f->board().ports();
  // How many pins each port drives, A..G.
  const int expected_outputs[7] = {3, 5, 8, 0, 5, 4, 2};
  const int widths[7] = {10, 11, 16, 8, 9, 9, 8};
  for (int p = 0; p < 7; ++p) {
    const char port = static_cast<char>('A' + p);
    int outputs = 0;
    for (int pin = 0; pin < widths[p]; ++pin) {
      if (!ports.is_output(port, pin)) continue;
      ++outputs;
      EXPECT_TRUE(ports.output_level(port, pin)) << "P" << port << pin;
    }
    EXPECT_EQ(outputs, expected_outputs[p]) << "port " << port;
  }
  // The LEDs: PB9 and PB10, lit at 0.
  EXPECT_TRUE(ports.is_output('B', 9));
  EXPECT_TRUE(ports.is_output('B', 10));
  EXPECT_EQ(f->read32(0x01d2000c) & 0x600, 0x600u);
}

TEST(Main, IsFirstInTheImageAndItsEntry) {
  Fixture f(EV40_FIRMWARE_ELF);
  EXPECT_EQ(f.symbol("main"), 0x0c100000u);
  EXPECT_EQ(f.image().entry, 0x0c100000u);
}

// main's start-up stops at the touch screen's calibration until the operator touches the
// targets: the display is on with the first prompt's target, nothing else has started (every
// source masked, no tick), and only the banner has been sent. The rest of the start-up and the
// checkout flow are tested in checkout_test.cpp and the scenarios.
TEST(Main, StartsTheBoardUpAndWaitsForTheCalibration) {
  board::BoardOptions options;
  options.rtc_time = std::tm{};
  Fixture f(EV40_FIRMWARE_ELF, options);
  const auto r = f.call("main", {}, 2500 * kMillisecond);
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(f.uart0_output(), kBanner);
  EXPECT_FALSE(f.machine().halted());
  EXPECT_EQ(f.read32(kIntmsk), 0x07ffffffu);
  EXPECT_EQ(f.machine().cpu().mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(f.read8(0x01d7008c) & 0x80, 0);         // TICNT: no tick yet
  EXPECT_EQ(f.read32(0x01f00000) & 1, 1u);          // LCDCON1: video on
  const uint32_t buffer = f.symbol("__lcd_buffer_start");
  EXPECT_EQ(f.read32(0x01f00008) & 0x07ffffff, buffer >> 1);  // the controller scans it
  EXPECT_EQ(f.board().lcd_frame().at(0, 0), 0xf);   // the top-left target
}

// Every interrupt source opened without a handler of its own: its slot's dummy handler runs.
class UnclaimedSource : public testing::TestWithParam<unsigned> {};

TEST_P(UnclaimedSource, ReportsItsDummyHandlerAndHalts) {
  const unsigned source = GetParam();
  auto f = started();
  soc::InterruptController& intc = f->board().intc();
  intc.write(soc::InterruptController::kIntmsk, 0x07ffffff & ~((1u << source) | kBitGlobal),
             cpu::Width::Word);
  intc.request(source);
  expect_fatal(*f, kSlotHandlers[8 + source], cpu::Mode::Irq);
  EXPECT_NE(intc.pending() & (1u << source), 0u);  // the dummy does not clear it
}

INSTANTIATE_TEST_SUITE_P(EverySource, UnclaimedSource, testing::Range(0u, soc::irq::kSourceCount),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return std::string(soc::InterruptController::source_name(info.param));
                         });

TEST(UnclaimedPushButton, PressThroughTheBoardReachesThePbDummy) {
  auto f = started();
  f->board().intc().write(soc::InterruptController::kIntmsk, 0x07ffffff & ~((1u << 21) | kBitGlobal),
                          cpu::Width::Word);
  f->board().ports().set_input('G', 6, false);  // the left push-button down: EINT6, falling edge
  expect_fatal(*f, "isr_PB_dummy", cpu::Mode::Irq);
  EXPECT_EQ(f->read32(0x01d20054) & 0x4, 0x4u);  // EXTINTPND: the left button, still pending
}

// Exceptions of the processor, each from one instruction in scratch memory. The aborts need the
// strict board, where an access to nothing aborts.
struct ExceptionCase {
  const char* what;
  uint32_t instruction;  // 0: none, the call jumps to `target`
  uint32_t argument;     // r0
  uint32_t target;
  const char* handler;
  cpu::Mode mode;
};

class ProcessorException : public testing::TestWithParam<ExceptionCase> {};

TEST_P(ProcessorException, ReportsItsDummyHandlerAndHalts) {
  const ExceptionCase& c = GetParam();
  board::BoardOptions options;
  options.strict = true;
  auto f = started(options);
  uint32_t address = c.target;
  if (c.instruction != 0) {
    address = f->scratch(8);
    f->write32(address, c.instruction);
  }
  const auto r = f->call(address, {c.argument}, 50 * kMillisecond);
  EXPECT_FALSE(r.returned);
  expect_fatal(*f, c.handler, c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    EveryException, ProcessorException,
    testing::Values(
        ExceptionCase{"Undefined", 0xe7f000f0, 0, 0, "isr_UNDEF_dummy", cpu::Mode::Undefined},
        ExceptionCase{"CoprocessorInstruction", 0xee000010, 0, 0, "isr_UNDEF_dummy", cpu::Mode::Undefined},
        ExceptionCase{"SoftwareInterrupt", 0xef000000, 0, 0, "isr_SWI_dummy", cpu::Mode::Supervisor},
        ExceptionCase{"LoadFromNothing", 0xe5900000 /* ldr r0, [r0] */, 0x08000000, 0,
                      "isr_DABORT_dummy", cpu::Mode::Abort},
        ExceptionCase{"JumpToNothing", 0, 0, 0x08000000, "isr_PABORT_dummy", cpu::Mode::Abort}),
    [](const testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ev40::host
