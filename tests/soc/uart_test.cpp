// A UART channel on its registers under virtual time: frame times at the programmed rate, the
// FIFOs and their status registers, the overrun, and the interrupt requests seen in INTPND.
#include "soc/uart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::Time;

constexpr uint64_t k64MHz = 64'000'000;
constexpr Time kFrame = 87'500 * sim::kNanosecond;  // 10 bits of 35 x 16 cycles at 64 MHz
constexpr uint32_t bit(unsigned source) { return 1u << source; }

class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    // The core spins on "b ." with IRQ and FIQ disabled, so time passes for the devices only.
    for (size_t i = 0; i < ram_.size(); i += 4) std::memcpy(&ram_[i], &kBranchToSelf, 4);
    machine_.bus().map_memory("ram", 0, static_cast<uint32_t>(ram_.size()), ram_.data(), false, {});
    machine_.set_mclk_hz(k64MHz);
    uart_.set_host_receiver([this](uint8_t byte) {
      host_bytes_.push_back(byte);
      host_times_.push_back(machine_.now());
    });
  }
  // The firmware's set-up of UART0: FIFOs, no flow control, 8N1, 114,286 baud, both directions
  // in interrupt-or-polling mode.
  void init_like_firmware() {
    w(Uart::kUfcon, 1);
    w(Uart::kUmcon, 0);
    w(Uart::kUlcon, 3);
    w(Uart::kUbrdiv, 34);
    w(Uart::kUcon, 5);
  }
  uint32_t r(uint32_t offset) { return uart_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { uart_.write(offset, value, Width::Word); }
  void run_to(Time t) { machine_.run_until(t); }
  uint32_t rx_count() { return r(Uart::kUfstat) & 0xf; }
  uint32_t tx_count() { return (r(Uart::kUfstat) >> 4) & 0xf; }
  bool pending(unsigned source) { return intc_.pending() & bit(source); }
  void clear_pending(unsigned source) {
    intc_.write(InterruptController::kIIspc, bit(source), Width::Word);
  }

  static constexpr uint32_t kBranchToSelf = 0xeafffffe;
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x1000);
  sim::Machine machine_;
  InterruptController intc_{machine_};
  Uart uart_{machine_, intc_, 0};
  std::vector<uint8_t> host_bytes_;
  std::vector<Time> host_times_;
};

TEST_F(UartTest, RegistersStartAtTheirResetValuesAndAreNamed) {
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
  for (uint32_t offset : {Uart::kUlcon, Uart::kUcon, Uart::kUfcon, Uart::kUmcon, Uart::kUerstat,
                          Uart::kUfstat, Uart::kUbrdiv})
    EXPECT_EQ(r(offset), 0u) << uart_.register_name(offset);
  const char* names[] = {"ULCON",  "UCON",   "UFCON", "UMCON", "UTRSTAT", "UERSTAT",
                         "UFSTAT", "UMSTAT", "UTXH",  "URXH",  "UBRDIV"};
  for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(uart_.register_name(4 * i), names[i]);
  EXPECT_EQ(uart_.register_name(0x2c), nullptr);
  EXPECT_EQ(r(0x2c), 0u);
}

TEST_F(UartTest, FrameTimeFollowsTheLineFormatTheDivisorAndMclk) {
  struct Case {
    uint32_t ulcon, ubrdiv;
    uint64_t mclk;
    Time frame;
  };
  const Case cases[] = {
      {0x03, 34, k64MHz, kFrame},                      // 8N1: 10 bits at 114,286 baud
      {0x00, 34, k64MHz, 7 * kFrame / 10},             // 5 data bits
      {0x07, 34, k64MHz, 11 * kFrame / 10},            // 8 data bits, 2 stop bits
      {0x2b, 34, k64MHz, 11 * kFrame / 10},            // 8 data bits, even parity
      {0x22, 34, k64MHz, 10 * kFrame / 10},            // 7 data bits, odd parity
      {0x3f, 34, k64MHz, 12 * kFrame / 10},            // 8 data bits, forced parity, 2 stop
      {0x03, 0, 8'000'000, 20 * sim::kMicrosecond},    // 8N1 at the crystal's rate, divisor 1
      {0x03, 3, 8'000'000, 80 * sim::kMicrosecond},
  };
  for (const Case& c : cases) {
    machine_.set_mclk_hz(c.mclk);
    w(Uart::kUlcon, c.ulcon);
    w(Uart::kUbrdiv, c.ubrdiv);
    EXPECT_EQ(uart_.frame_time(), c.frame) << "ULCON " << c.ulcon << " UBRDIV " << c.ubrdiv;
  }
}

TEST_F(UartTest, ASentByteReachesTheHostWhenItsFrameEnds) {
  init_like_firmware();
  w(Uart::kUtxh, 'A');
  // The FIFO handed the byte to the shifter at once: buffer empty, transmitter busy.
  EXPECT_EQ(r(Uart::kUtrstat), 0x2u);
  EXPECT_EQ(tx_count(), 0u);
  run_to(kFrame - 1);
  EXPECT_TRUE(host_bytes_.empty());
  run_to(kFrame);
  ASSERT_EQ(host_bytes_, std::vector<uint8_t>{'A'});
  EXPECT_EQ(host_times_[0], kFrame);
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
}

TEST_F(UartTest, TransmitFifoFillsToSixteenAndDrainsOneFramePerByte) {
  init_like_firmware();
  // The first byte goes to the shifter; the next sixteen fill the FIFO; one more is lost.
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(r(Uart::kUfstat) & (1u << 9), i < 17 ? 0u : 1u << 9) << "byte " << i;
    uart_.write(Uart::kUtxh, 'a' + i, Width::Byte);
  }
  EXPECT_EQ(r(Uart::kUfstat), 1u << 9);  // count 0 with the full flag
  EXPECT_EQ(r(Uart::kUtrstat), 0x0u);
  run_to(kFrame);
  EXPECT_EQ(tx_count(), 15u);
  EXPECT_EQ(r(Uart::kUfstat) & (1u << 9), 0u);
  run_to(17 * kFrame);
  ASSERT_EQ(host_bytes_.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(host_bytes_[i], 'a' + i);
    EXPECT_EQ(host_times_[i], (i + 1) * kFrame);
  }
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
  EXPECT_EQ(r(Uart::kUfstat), 0u);
}

TEST_F(UartTest, TheHostEndHoldsFourKilobytesAndFreesAByteEachFrame) {
  init_like_firmware();
  for (size_t i = 0; i < Uart::kHostLineCapacity; ++i) ASSERT_TRUE(uart_.host_send('f')) << i;
  EXPECT_EQ(uart_.host_room(), 0u);
  EXPECT_FALSE(uart_.host_send('x'));  // not taken: the sender keeps it
  EXPECT_EQ(uart_.host_queue_size(), Uart::kHostLineCapacity);
  run_to(3 * kFrame);
  EXPECT_EQ(uart_.host_room(), 3u);
  EXPECT_TRUE(uart_.host_send('y'));
}

TEST_F(UartTest, ReceiveFifoCountsToSixteenAndTheSeventeenthByteIsAnOverrun) {
  init_like_firmware();
  for (int i = 0; i < 17; ++i) uart_.host_send(static_cast<uint8_t>(0x30 + i));
  EXPECT_EQ(uart_.host_queue_size(), 17u);
  struct Step {
    int frames;
    uint32_t ufstat, utrstat, uerstat;
  };
  const Step steps[] = {
      {0, 0x000, 0x6, 0},  {1, 0x001, 0x7, 0},  {8, 0x008, 0x7, 0},
      {15, 0x00f, 0x7, 0}, {16, 0x100, 0x7, 0},  // full: count 0 with the full flag
      {17, 0x100, 0x7, 1},                       // the seventeenth byte is lost
  };
  for (const Step& s : steps) {
    run_to(s.frames * kFrame);
    EXPECT_EQ(r(Uart::kUfstat), s.ufstat) << s.frames << " frames";
    EXPECT_EQ(r(Uart::kUtrstat), s.utrstat) << s.frames << " frames";
    EXPECT_EQ(uart_.peek(Uart::kUerstat, Width::Word), s.uerstat) << s.frames << " frames";
  }
  EXPECT_EQ(uart_.host_queue_size(), 0u);
  EXPECT_EQ(r(Uart::kUerstat), 1u);
  EXPECT_EQ(r(Uart::kUerstat), 0u);  // cleared by the read
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r(Uart::kUrxh), 0x30u + i);
  EXPECT_EQ(r(Uart::kUfstat), 0u);
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
}

TEST_F(UartTest, HostBytesStartWhenTheLineIsFree) {
  init_like_firmware();
  uart_.host_send('x');
  uart_.host_send('y');
  run_to(kFrame - 1);
  EXPECT_EQ(rx_count(), 0u);
  run_to(kFrame);
  EXPECT_EQ(rx_count(), 1u);
  EXPECT_EQ(uart_.host_queue_size(), 1u);
  run_to(2 * kFrame);
  EXPECT_EQ(rx_count(), 2u);
  // The line has been idle: the next byte starts now, not when the previous one ended.
  run_to(5 * kFrame);
  uart_.host_send('z');
  run_to(6 * kFrame - 1);
  EXPECT_EQ(rx_count(), 2u);
  run_to(6 * kFrame);
  EXPECT_EQ(rx_count(), 3u);
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'x'});
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'y'});
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'z'});
}

TEST_F(UartTest, WithoutFifosOneHoldingRegisterServesEachDirection) {
  init_like_firmware();
  w(Uart::kUfcon, 0);
  w(Uart::kUtxh, '1');
  w(Uart::kUtxh, '2');  // waits in the holding register
  EXPECT_EQ(r(Uart::kUtrstat), 0x0u);
  w(Uart::kUtxh, '3');  // lost: the holding register is full
  uart_.host_send('a');
  uart_.host_send('b');
  run_to(kFrame);
  EXPECT_EQ(r(Uart::kUtrstat), 0x3u);  // a byte received; '2' is in the shifter
  EXPECT_EQ(r(Uart::kUfstat), 0u);
  run_to(2 * kFrame);
  EXPECT_EQ(r(Uart::kUtrstat), 0x7u);
  EXPECT_EQ(host_bytes_, (std::vector<uint8_t>{'1', '2'}));
  EXPECT_EQ(r(Uart::kUerstat), 1u);  // 'b' found the holding register full
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'a'});
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
}

TEST_F(UartTest, BytesAndWordsReachTheByteRegistersAndOnlyTheLowByteHasSideEffects) {
  init_like_firmware();
  uart_.write(Uart::kUtxh + 1, 'n', Width::Byte);  // not the register's byte: nothing sent
  uart_.write(Uart::kUtxh, 0x12345600 | 'w', Width::Word);
  uart_.host_send('r');
  run_to(2 * kFrame);
  EXPECT_EQ(host_bytes_, std::vector<uint8_t>{'w'});
  EXPECT_EQ(uart_.read(Uart::kUrxh + 1, Width::Byte), 0u);
  EXPECT_EQ(uart_.peek(Uart::kUrxh, Width::Byte), uint32_t{'r'});
  EXPECT_EQ(rx_count(), 1u);
  EXPECT_EQ(uart_.read(Uart::kUrxh, Width::Byte), uint32_t{'r'});
  EXPECT_EQ(rx_count(), 0u);
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'r'});  // nothing left: the last byte again
  // A byte store into UCON's second byte keeps the first.
  uart_.write(Uart::kUcon + 1, 0x3, Width::Byte);
  EXPECT_EQ(r(Uart::kUcon), 0x305u);
  uart_.write(Uart::kUbrdiv, 0xabcd1234, Width::Half);
  EXPECT_EQ(r(Uart::kUbrdiv), 0x1234u);
}

TEST_F(UartTest, AChangeOfMclkOrDivisorAppliesFromTheNextFrame) {
  init_like_firmware();
  w(Uart::kUtxh, '1');
  w(Uart::kUtxh, '2');
  w(Uart::kUtxh, '3');
  run_to(kFrame / 2);
  machine_.set_mclk_hz(k64MHz / 2);
  run_to(kFrame + 2 * kFrame);
  w(Uart::kUbrdiv, 69);  // twice the bit time again: the third frame keeps its length
  run_to(10 * kFrame);
  ASSERT_EQ(host_times_.size(), 3u);
  EXPECT_EQ(host_times_[0], kFrame);
  EXPECT_EQ(host_times_[1], 3 * kFrame);
  EXPECT_EQ(host_times_[2], 5 * kFrame);
  EXPECT_EQ(uart_.frame_time(), 4 * kFrame);
}

TEST_F(UartTest, FifoResetBitsEmptyTheirFifoAndReadBackZero) {
  init_like_firmware();
  for (int i = 0; i < 5; ++i) w(Uart::kUtxh, 'a');
  for (int i = 0; i < 3; ++i) uart_.host_send('b');
  run_to(3 * kFrame - 1);
  EXPECT_EQ(rx_count(), 2u);
  EXPECT_EQ(tx_count(), 2u);
  w(Uart::kUfcon, 0x1 | 0x2);
  EXPECT_EQ(r(Uart::kUfcon), 0x1u);
  EXPECT_EQ(rx_count(), 0u);
  EXPECT_EQ(tx_count(), 2u);
  w(Uart::kUfcon, 0x1 | 0x4);
  EXPECT_EQ(tx_count(), 0u);
  run_to(10 * kFrame);
  EXPECT_EQ(host_bytes_.size(), 3u);  // the byte in the shifter was not flushed
  EXPECT_EQ(rx_count(), 1u);          // the third byte was still on the line
  w(Uart::kUfcon, 0);                 // leaving FIFO mode empties the buffers
  EXPECT_EQ(r(Uart::kUtrstat), 0x6u);
}

TEST_F(UartTest, LoopBackTurnsSentBytesIntoReceivedOnes) {
  init_like_firmware();
  w(Uart::kUcon, 5 | 1u << 5);
  w(Uart::kUtxh, 'L');
  uart_.host_send('h');  // lost: the receiver listens to the transmitter
  run_to(kFrame);
  EXPECT_TRUE(host_bytes_.empty());
  EXPECT_EQ(rx_count(), 1u);
  EXPECT_EQ(r(Uart::kUrxh), uint32_t{'L'});
}

TEST_F(UartTest, TransmitPulseComesWhenTheFifoFallsToItsTriggerLevel) {
  init_like_firmware();  // transmit trigger: empty
  w(Uart::kUtxh, 'a');   // handed to the shifter at once: the FIFO is empty again
  EXPECT_TRUE(pending(irq::kUtxd0));
  clear_pending(irq::kUtxd0);
  w(Uart::kUtxh, 'b');
  EXPECT_FALSE(pending(irq::kUtxd0));
  run_to(kFrame);  // 'b' moves to the shifter
  EXPECT_TRUE(pending(irq::kUtxd0));
  clear_pending(irq::kUtxd0);

  w(Uart::kUfcon, 0x1 | 1u << 6);  // trigger: 4 bytes
  for (int i = 0; i < 6; ++i) w(Uart::kUtxh, 'c');
  clear_pending(irq::kUtxd0);
  run_to(2 * kFrame);  // 'b' done; five left in the FIFO
  EXPECT_FALSE(pending(irq::kUtxd0));
  run_to(3 * kFrame);  // four left
  EXPECT_TRUE(pending(irq::kUtxd0));
}

TEST_F(UartTest, ReceivePulseComesAtTheTriggerLevelAndTheTimeOutCatchesTheRest) {
  init_like_firmware();
  w(Uart::kUfcon, 0x1 | 1u << 4);  // receive trigger: 8 bytes
  for (int i = 0; i < 10; ++i) uart_.host_send('r');
  run_to(7 * kFrame);
  EXPECT_FALSE(pending(irq::kUrxd0));
  run_to(8 * kFrame);
  EXPECT_TRUE(pending(irq::kUrxd0));
  clear_pending(irq::kUrxd0);
  run_to(10 * kFrame + 3 * kFrame);
  EXPECT_FALSE(pending(irq::kUrxd0));  // still above the trigger, no time-out enabled

  for (int i = 0; i < 10; ++i) r(Uart::kUrxh);
  w(Uart::kUcon, 5 | 1u << 7);  // receive time-out on
  uart_.host_send('t');
  const Time arrival = machine_.now() + kFrame;
  run_to(arrival + 3 * kFrame - 1);
  EXPECT_EQ(rx_count(), 1u);
  EXPECT_FALSE(pending(irq::kUrxd0));
  run_to(arrival + 3 * kFrame);
  EXPECT_TRUE(pending(irq::kUrxd0));
}

TEST_F(UartTest, LevelRequestsStayPendingWhileTheirConditionHolds) {
  init_like_firmware();
  w(Uart::kUfcon, 0);           // holding registers
  w(Uart::kUcon, 0x1 | 1u << 8);  // receive: interrupt mode, level; transmit disabled
  uart_.host_send('q');
  run_to(kFrame);
  EXPECT_TRUE(pending(irq::kUrxd0));
  clear_pending(irq::kUrxd0);
  EXPECT_TRUE(pending(irq::kUrxd0));  // a byte is still held
  r(Uart::kUrxh);
  clear_pending(irq::kUrxd0);
  EXPECT_FALSE(pending(irq::kUrxd0));
  EXPECT_FALSE(pending(irq::kUtxd0));
}

TEST_F(UartTest, OverrunRequestsTheErrorInterruptOnlyWhenEnabled) {
  struct Case {
    uint32_t ucon;
    bool request;
  };
  for (const Case& c : {Case{0x05, false}, Case{0x45, true}}) {
    uart_.reset();
    clear_pending(irq::kUerr01);
    init_like_firmware();
    w(Uart::kUcon, c.ucon);
    for (int i = 0; i < 17; ++i) uart_.host_send('o');
    run_to(machine_.now() + 16 * kFrame);
    EXPECT_FALSE(pending(irq::kUerr01));
    run_to(machine_.now() + kFrame);
    EXPECT_EQ(pending(irq::kUerr01), c.request) << "UCON " << c.ucon;
  }
}

TEST_F(UartTest, ModesOtherThanInterruptRequestNothing) {
  init_like_firmware();
  w(Uart::kUcon, 0);
  w(Uart::kUtxh, 'a');
  for (int i = 0; i < 17; ++i) uart_.host_send('b');
  run_to(20 * kFrame);
  EXPECT_EQ(host_bytes_.size(), 1u);  // the line works all the same
  EXPECT_EQ(r(Uart::kUfstat), 0x100u);
  EXPECT_EQ(intc_.pending(), 0u);
}

TEST(UartChannels, UartOneUsesItsOwnSources) {
  std::vector<uint8_t> ram(0x1000);
  for (size_t i = 0; i < ram.size(); i += 4) std::memcpy(&ram[i], "\xfe\xff\xff\xea", 4);
  sim::Machine machine;
  machine.bus().map_memory("ram", 0, 0x1000, ram.data(), false, {});
  InterruptController intc(machine);
  Uart uart1(machine, intc, 1);
  EXPECT_STREQ(uart1.name(), "uart1");
  EXPECT_EQ(Uart::base(1), 0x01d04000u);
  uart1.write(Uart::kUcon, 0x45, Width::Word);
  uart1.write(Uart::kUtxh, 'x', Width::Byte);
  uart1.host_send('y');
  uart1.host_send('z');
  machine.run_until(2 * uart1.frame_time());
  EXPECT_EQ(intc.pending(), bit(irq::kUtxd1) | bit(irq::kUrxd1) | bit(irq::kUerr01));
}

}  // namespace
}  // namespace ev40::soc
