// The board's address map, its memories and the segment latch, seen from the bus as the core
// sees it; the board reset and the watchdog's reset of the board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/boot_rom.h"
#include "board_test_util.h"

namespace ev40::board {
namespace {

using cpu::Access;
using cpu::Width;
using testing::options;

// Both ends of every block's window: a wrong base, size or device shows as a wrong name.
TEST(BoardMap, EveryBlockAnswersAtItsAddressesUnderItsRegisterNames) {
  S3cev40 board(options());
  const struct {
    uint32_t address;
    const char* expected;
  } cases[] = {
      {0x01c00000, "system_control.SYSCFG"},   {0x01c00008, "system_control.NCACHBE1"},
      {0x01c40000, "bus_priority.SBUSCON"},    {0x01c80000, "memory_controller.BWSCON"},
      {0x01c80030, "memory_controller.MRSRB7"}, {0x01d00000, "uart0.ULCON"},
      {0x01d00028, "uart0.UBRDIV"},            {0x01d04000, "uart1.ULCON"},
      {0x01d04028, "uart1.UBRDIV"},            {0x01d20000, "ports.PCONA"},
      {0x01d20054, "ports.EXTINTPND"},         {0x01d30000, "watchdog.WTCON"},
      {0x01d30008, "watchdog.WTCNT"},          {0x01d50000, "pwm_timers.TCFG0"},
      {0x01d5004c, "pwm_timers.TCNTO5"},       {0x01d70040, "rtc.RTCCON"},
      {0x01d7008c, "rtc.TICNT"},               {0x01d80000, "clock_power.PLLCON"},
      {0x01d8000c, "clock_power.LOCKTIME"},    {0x01e00000, "intc.INTCON"},
      {0x01e0003c, "intc.F_ISPC"},             {0x02140000, "segments.SEGS"},
      {0x01f00000, "lcd.LCDCON1"},             {0x01f00044, "lcd.DITHMODE"},
      {0x01d40000, "adc.ADCCON"},              {0x01d40008, "adc.ADCDAT"},
      {0x0600001c, "keypad.KEYPAD_ROW0"},      {0x0600000e, "keypad.KEYPAD_ROW3"},
      {0x06000000, "keypad.KEYPAD"},
      {0x00000000, "rom+0x0"},                 {0x001ffffc, "rom+0x1ffffc"},
      {0x0c000000, "sdram+0x0"},               {0x0c7ffffc, "sdram+0x7ffffc"},
      {0x10000000, "sram+0x0"},                {0x10001ffc, "sram+0x1ffc"},
      // Nothing there: past the ROM, SDRAM and SRAM, the keypad's window, blocks not modelled.
      {0x00200000, "unmapped 0x00200000"},     {0x0c800000, "unmapped 0x0c800000"},
      {0x10002000, "unmapped 0x10002000"},     {0x06000020, "unmapped 0x06000020"},
      {0x01d4000c, "unmapped 0x01d4000c"},     {0x01f00048, "unmapped 0x01f00048"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(board.machine().bus().describe(c.address), c.expected) << std::hex << c.address;
}

TEST(BoardMap, RomHoldsTheBootCodeAndIgnoresStores) {
  S3cev40 board(options());
  sim::SystemBus& bus = board.machine().bus();
  uint32_t first;
  std::memcpy(&first, boot_rom::kImage, 4);
  EXPECT_EQ(testing::word_at(board, 0), first);
  bus.write(0, Width::Word, 0x12345678, false);
  EXPECT_EQ(testing::word_at(board, 0), first);
  EXPECT_EQ(testing::word_at(board, S3cev40::kRomSize - 4), 0xffffffffu) << "erased flash";
}

TEST(BoardMap, RamAnswersAtBothEnds) {
  S3cev40 board(options());
  sim::SystemBus& bus = board.machine().bus();
  for (uint32_t address : {0x0c000000u, 0x0c7ffffcu, 0x10000000u, 0x10001ffcu}) {
    bus.write(address, Width::Word, address ^ 0x5a5a5a5a, false);
    EXPECT_EQ(bus.read(address, Width::Word, Access::Load, false).data, address ^ 0x5a5a5a5a);
  }
}

TEST(BoardMap, AnAccessToNothingAbortsOnlyOnAStrictBoard) {
  for (bool strict : {false, true}) {
    S3cev40 board(options(strict));
    sim::SystemBus& bus = board.machine().bus();
    const cpu::BusReply load = bus.read(0x06000020, Width::Word, Access::Load, false);
    EXPECT_EQ(load.data, 0u);
    EXPECT_EQ(load.abort, strict);
    EXPECT_EQ(bus.write(0x0c800000, Width::Byte, 1, false).abort, strict);
  }
}

// An offset inside a block's window where it has no register: the access reaches the block,
// which reads 0 there and ignores the write; the I/O observer (--trace io) sees it without a
// register, and the bus counts it for the run's summary. Any lane of a register is the register.
TEST(BoardMap, AnAccessToAGapOfABlockIsSeenAndCounted) {
  struct Seen final : sim::IoObserver {
    std::vector<std::string> accesses;
    void on_device_access(const sim::Device& device, uint32_t, uint32_t offset, Width, bool write,
                          uint32_t value) override {
      const char* reg = device.register_name(offset);
      accesses.push_back(std::string(write ? "W " : "R ") + device.name() + "." + (reg ? reg : "-") + " " +
                         std::to_string(value));
    }
    void on_unmapped_access(uint32_t, Width, Access) override {}
  };
  const struct {
    uint32_t address;
    Width width;
    bool write;
    const char* seen;
    uint64_t counted;
  } cases[] = {
      {0x01e00028, Width::Word, false, "R intc.- 0", 1},  // between I_ISPC and F_ISPR
      {0x01e00030, Width::Word, true, "W intc.- 7", 1},
      {0x02140001, Width::Byte, true, "W segments.- 7", 1},  // the latch decodes offset 0 only
      {0x01d30001, Width::Byte, false, "R watchdog.WTCON 128", 0},  // WTCON's second byte
      {0x01d0002a, Width::Half, false, "R uart0.UBRDIV 0", 0},
  };
  for (const auto& c : cases) {
    S3cev40 board(options());
    sim::SystemBus& bus = board.machine().bus();
    Seen seen;
    bus.set_observer(&seen);
    const cpu::BusReply reply = c.write ? bus.write(c.address, c.width, 7, false)
                                        : bus.read(c.address, c.width, Access::Load, false);
    EXPECT_FALSE(reply.abort) << std::hex << c.address;
    ASSERT_EQ(seen.accesses.size(), 1u) << std::hex << c.address;
    EXPECT_EQ(seen.accesses[0], c.seen);
    EXPECT_EQ(bus.no_register_accesses(), c.counted) << std::hex << c.address;
    if (c.write) {
      uint32_t after = 1;
      ASSERT_TRUE(bus.peek(c.address, c.width, after));
      EXPECT_EQ(after, 0u) << "the write went nowhere, " << std::hex << c.address;
    }
    bus.set_observer(nullptr);
  }
}

TEST(SegmentDisplay, LatchesTheLowByteOfEveryWriteAtItsAddress) {
  S3cev40 board(options());
  sim::SystemBus& bus = board.machine().bus();
  EXPECT_EQ(board.segments(), 0);
  bus.write(0x02140000, Width::Byte, 0x75, false);
  EXPECT_EQ(board.segments(), 0x75);
  EXPECT_EQ(bus.read(0x02140000, Width::Byte, Access::Load, false).data, 0x75u);
  bus.write(0x02140000, Width::Word, 0x12345608, false);
  EXPECT_EQ(board.segments(), 0x08);
  bus.write(0x02140001, Width::Byte, 0xff, false);  // not the latch's address
  EXPECT_EQ(board.segments(), 0x08);
  EXPECT_EQ(board.segments_writes(), 2u);
  board.reset();
  EXPECT_EQ(board.segments(), 0) << "dark after a reset";
  EXPECT_EQ(board.segments_writes(), 2u) << "the host's count goes on";
}

TEST(BoardReset, PutsTheCoreBackAtTheBootCodeWithTheImageKept) {
  S3cev40 board(options());
  testing::put_code(board, testing::kImageBase, {testing::kBranchToSelf});
  board.machine().run_until(sim::kMillisecond);
  ASSERT_EQ(board.machine().cpu().reg(15), testing::kImageBase);
  board.machine().bus().write(0x01e00000, cpu::Width::Word, 1, false);  // INTCON
  board.reset();
  EXPECT_EQ(board.machine().cpu().reg(15), 0u);
  EXPECT_EQ(board.machine().cpu().mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(board.intc().peek(0, cpu::Width::Word), 7u) << "INTCON at its reset value";
  board.machine().run_until(board.machine().now() + sim::kMillisecond);
  EXPECT_EQ(board.machine().cpu().reg(15), testing::kImageBase) << "the image is started again";
}

// The image writes the latch once each time it starts and lets the watchdog run out: every
// time-out resets the board and the boot code starts the image again.
TEST(BoardReset, AWatchdogTimeOutRestartsTheBoardThroughTheBootCode) {
  S3cev40 board(options());
  testing::put_code(board, testing::kImageBase,
                    {
                        0xe3a00785,  // mov r0, #0x02140000
                        0xe3a01001,  // mov r1, #1
                        0xe5c01000,  // strb r1, [r0]            SEGS = 1
                        0xe59f0010,  // ldr r0, =0x01d30000
                        0xe3a01c01,  // mov r1, #0x100
                        0xe5801008,  // str r1, [r0, #8]         WTCNT = 0x100
                        0xe3a01021,  // mov r1, #0x21
                        0xe5801000,  // str r1, [r0]             WTCON: on, 1/16, reset on
                        testing::kBranchToSelf,
                        0x01d30000,
                    });
  // 0x100 ticks of 8 MHz / 1 / 16: a time-out 512 us after the image starts, then the boot
  // code again and the image again, and so on at a steady period.
  std::vector<sim::Time> starts;
  sim::Machine& machine = board.machine();
  for (sim::Time t = 10 * sim::kMicrosecond; t <= 3 * sim::kMillisecond; t += 10 * sim::kMicrosecond) {
    machine.run_until(t);
    if (board.segments_writes() > starts.size()) starts.push_back(t);
  }
  ASSERT_GE(starts.size(), 4u);
  const sim::Time period = starts[1] - starts[0];
  EXPECT_GE(period, 512 * sim::kMicrosecond);
  EXPECT_LT(period, 1 * sim::kMillisecond) << "the time-out plus the boot code";
  for (size_t i = 2; i < starts.size(); ++i) EXPECT_NEAR(double(starts[i] - starts[i - 1]), double(period), double(10 * sim::kMicrosecond));
}

}  // namespace
}  // namespace ev40::board

namespace ev40::board {
namespace {

// While the board replays its past, what front ends give waits and comes in order afterwards;
// the replay's own inputs go straight in, seen by no listener; UART0's output goes nowhere.
TEST(BoardReplay, HoldsTheFrontEndsInputsAndUart0sOutputUntilItEnds) {
  S3cev40 board;
  std::vector<BoardInput::Kind> heard, logged;
  board.set_input_listener([&](const BoardInput& input) { heard.push_back(input.kind); });
  board.set_input_log([&](const BoardInput& input) { logged.push_back(input.kind); });
  int sent = 0;
  board.set_uart0_receiver([&](uint8_t) { ++sent; });
  auto store = [&](uint32_t address, uint32_t value) { board.machine().bus().write(address, cpu::Width::Word, value, false); };
  store(0x01d00000, 3);   // ULCON0: 8N1
  store(0x01d00028, 34);  // UBRDIV0: 115200 baud at 64 MHz
  store(0x01d00004, 5);   // UCON0: transmitter and receiver polled
  auto transmit = [&](uint8_t byte) {
    board.machine().bus().write(0x01d00020, cpu::Width::Byte, byte, false);  // UTXH0
    board.machine().run_until(board.machine().now() + 10 * sim::kMillisecond);
  };
  board.set_replaying(true);
  EXPECT_EQ(board.uart0_room(), 0u);
  EXPECT_FALSE(board.uart0_send('x'));
  board.touch_down(10, 20);
  board.button_down(Button::Left);
  EXPECT_FALSE(board.touch_panel().pressed());
  EXPECT_FALSE(board.button_pressed(Button::Left));
  board.replay_input({.kind = BoardInput::Kind::KeyDown, .value = 3});
  EXPECT_TRUE(heard.empty());
  // A byte the firmware sends meanwhile had gone out once already.
  transmit('y');
  EXPECT_EQ(sent, 0);
  board.set_replaying(false);
  EXPECT_TRUE(board.touch_panel().pressed());
  EXPECT_TRUE(board.button_pressed(Button::Left));
  EXPECT_EQ(heard, (std::vector{BoardInput::Kind::TouchDown, BoardInput::Kind::ButtonDown}));
  EXPECT_EQ(logged, heard);
  EXPECT_GT(board.uart0_room(), 0u);
  transmit('z');
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace ev40::board
