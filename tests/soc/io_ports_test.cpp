// The I/O ports on their registers: pin modes, PDAT reads, the board side, and the external
// interrupts EINT0..7 with EXTINT's triggers and EXTINTPND.
#include "soc/io_ports.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using IC = InterruptController;
using Mode = IoPorts::PinMode;

class IoPortsTest : public ::testing::Test {
 protected:
  uint32_t r(uint32_t offset) { return ports_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { ports_.write(offset, value, Width::Word); }
  uint32_t intpnd() { return intc_.read(IC::kIntpnd, Width::Word); }
  void clear_intc(uint32_t bits) { intc_.write(IC::kIIspc, bits, Width::Word); }

  sim::Machine machine_;
  InterruptController intc_{machine_};
  IoPorts ports_{machine_, intc_};
};

TEST_F(IoPortsTest, RegistersHoldTheirResetValues) {
  struct Case {
    uint32_t offset, value;
  };
  // With nothing connected every pin reads high; at reset no pin is an output.
  const Case cases[] = {
      {IoPorts::kPcona, 0x3ff},      {IoPorts::kPdata, 0x3ff},  {IoPorts::kPconb, 0x7ff},
      {IoPorts::kPdatb, 0x7ff},      {IoPorts::kPconc, 0xaaaaaaaa}, {IoPorts::kPdatc, 0xffff},
      {IoPorts::kPupc, 0},           {IoPorts::kPcond, 0},      {IoPorts::kPdatd, 0xff},
      {IoPorts::kPupd, 0},           {IoPorts::kPcone, 0},      {IoPorts::kPdate, 0x1ff},
      {IoPorts::kPupe, 0},           {IoPorts::kPconf, 0},      {IoPorts::kPdatf, 0x1ff},
      {IoPorts::kPupf, 0},           {IoPorts::kPcong, 0},      {IoPorts::kPdatg, 0xff},
      {IoPorts::kPupg, 0},           {IoPorts::kSpucr, 0x4},    {IoPorts::kExtint, 0},
      {IoPorts::kExtintpnd, 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(r(c.offset), c.value) << ports_.register_name(c.offset);
    for (const Case& c : cases) w(c.offset, 0x5a5a5a5a);
    ports_.reset();
  }
  EXPECT_EQ(r(0x58), 0u);
  EXPECT_EQ(ports_.register_name(0x58), nullptr);
}

// The firmware's port set-up: data registers all ones, then each PCON.
TEST_F(IoPortsTest, PconFieldsMakeEachPinAnOutputAFunctionOrAnInput) {
  struct Case {
    char port;
    uint32_t pcon_offset, pcon;
    uint32_t outputs, functions;
  };
  const Case cases[] = {
      {'A', IoPorts::kPcona, 0xfe, 0x301, 0x0fe},
      {'B', IoPorts::kPconb, 0x14f, 0x6b0, 0x14f},
      {'C', IoPorts::kPconc, 0x5ff555ff, 0xc3f0, 0x3c0f},
      {'D', IoPorts::kPcond, 0xaaaa, 0x00, 0xff},
      {'E', IoPorts::kPcone, 0x255a9, 0x0f1, 0x10e},
      {'F', IoPorts::kPconf, 0x251a, 0x074, 0x003},
      {'G', IoPorts::kPcong, 0xf5ff, 0x30, 0xcf},
      // Port F's 3-bit fields: PF5 function 010, PF6 100, PF7 output, PF8 function 011.
      {'F', IoPorts::kPconf, (2u << 10) | (4u << 13) | (1u << 16) | (3u << 19), 0x080, 0x160},
  };
  for (const Case& c : cases) {
    w(c.pcon_offset, c.pcon);
    EXPECT_EQ(r(c.pcon_offset), c.pcon) << c.port;
    for (int pin = 0; pin < 16; ++pin) {
      const Mode expected = (c.outputs >> pin & 1)     ? Mode::Output
                            : (c.functions >> pin & 1) ? Mode::Function
                                                       : Mode::Input;
      EXPECT_EQ(ports_.pin_mode(c.port, pin), expected) << c.port << pin;
      EXPECT_EQ(ports_.is_output(c.port, pin), expected == Mode::Output) << c.port << pin;
    }
  }
}

TEST_F(IoPortsTest, PdatReadsLatchesOfOutputsAndTheBoardsLevelsElsewhere) {
  // PG0 input, PG1 output, PG2 function (nCTS0), PG3 EINT3, PG4 output.
  w(IoPorts::kPcong, 0x0 | (1u << 2) | (2u << 4) | (3u << 6) | (1u << 8));
  w(IoPorts::kPdatg, 0x00);
  EXPECT_EQ(r(IoPorts::kPdatg), 0xedu) << "outputs read their latch 0, other pins read high";
  ports_.set_input('G', 0, false);
  ports_.set_input('G', 1, true);  // the board's level does not override an output
  ports_.set_input('G', 2, false);
  ports_.set_input('G', 3, false);
  EXPECT_EQ(r(IoPorts::kPdatg), 0xe0u);
  w(IoPorts::kPupg, 0xff);  // pull-ups off: storage only
  EXPECT_EQ(r(IoPorts::kPdatg), 0xe0u);
  w(IoPorts::kPdatg, 0xffffffff);
  EXPECT_EQ(r(IoPorts::kPdatg), 0xf2u);
  EXPECT_TRUE(ports_.output_level('G', 1));
  EXPECT_FALSE(ports_.output_level('G', 0));

  // A latch written while the pin is an input shows once it becomes an output.
  w(IoPorts::kPdatd, 0x0f);
  EXPECT_EQ(r(IoPorts::kPdatd), 0xffu);
  w(IoPorts::kPcond, 0x5555);
  EXPECT_EQ(r(IoPorts::kPdatd), 0x0fu);
  EXPECT_FALSE(ports_.output_level('D', 7));

  // Byte lanes, and pins out of range.
  w(IoPorts::kPconb, 0);
  w(IoPorts::kPdatb, 0x1ff);
  EXPECT_EQ(ports_.read(IoPorts::kPdatb + 1, Width::Byte), 0x01u);
  ports_.write(IoPorts::kPdatb + 1, 0x06, Width::Byte);
  EXPECT_EQ(r(IoPorts::kPdatb), 0x6ffu);
  ports_.set_input('B', 11, false);
  ports_.set_input('Z', 0, false);
  EXPECT_FALSE(ports_.output_level('B', 11));
  EXPECT_FALSE(ports_.is_output('H', 0));
}

TEST_F(IoPortsTest, OutputListenerHearsChangesOfDrivenPinsOnly) {
  std::string heard;
  ports_.set_output_listener([&](char port) { heard += port; });
  w(IoPorts::kPdatb, 0x7ff);  // every pin of B is a function: nothing driven changes
  EXPECT_EQ(heard, "");
  w(IoPorts::kPconb, 0x14f);  // LEDs on PB9, PB10 become outputs, high
  EXPECT_EQ(heard, "B");
  w(IoPorts::kPdatb, 0x7ff);
  EXPECT_EQ(heard, "B");
  w(IoPorts::kPdatb, 0x1ff);  // both LEDs lit
  EXPECT_EQ(heard, "BB");
  EXPECT_FALSE(ports_.output_level('B', 9));
  EXPECT_FALSE(ports_.output_level('B', 10));
  w(IoPorts::kPdatb, 0x1fe);  // PB0 is SCKE, a function
  EXPECT_EQ(heard, "BB");
  w(IoPorts::kPdate, 0);  // port E pins are inputs
  EXPECT_EQ(heard, "BB");
  ports_.reset();
  EXPECT_EQ(heard, "BBB");
}

// EXTINT's triggers on each EINT pin: rest (pin high, after a clear), a fall, a clear while
// low, a rise, a clear while high.
TEST_F(IoPortsTest, EachExtintTriggerMakesRequestsAsTheManualSays) {
  struct Case {
    const char* trigger;
    unsigned mode;
    bool at_rest, after_fall, after_clear_low, after_rise, after_clear_high;
  };
  const Case cases[] = {
      {"low level", 0, false, true, true, true, false},
      {"high level", 1, true, true, false, true, true},
      {"falling edge", 2, false, true, false, false, false},
      {"falling edge", 3, false, true, false, false, false},
      {"rising edge", 4, false, false, false, true, false},
      {"rising edge", 5, false, false, false, true, false},
      {"both edges", 6, false, true, false, true, false},
      {"both edges", 7, false, true, false, true, false},
  };
  for (int n = 0; n < 8; ++n) {
    const uint32_t source = n < 4 ? 1u << (irq::kEint0 - n) : 1u << irq::kEint4567;
    const uint32_t ext = n < 4 ? 0 : 1u << (n - 4);
    for (const Case& c : cases) {
      const std::string what = "EINT" + std::to_string(n) + " " + c.trigger;
      auto clear = [&] {
        w(IoPorts::kExtintpnd, 0xf);
        clear_intc(0x03ffffff);
      };
      auto expect = [&](bool pending, const char* step) {
        EXPECT_EQ(intpnd(), pending ? source : 0u) << what << ", " << step;
        EXPECT_EQ(r(IoPorts::kExtintpnd), pending ? ext : 0u) << what << ", " << step;
      };
      ports_.reset();
      intc_.reset();
      w(IoPorts::kPcong, 3u << (2 * n));
      w(IoPorts::kExtint, c.mode << (4 * n));
      clear();
      expect(c.at_rest, "at rest");
      ports_.set_input('G', n, false);
      expect(c.after_fall, "after a fall");
      clear();
      expect(c.after_clear_low, "cleared while low");
      ports_.set_input('G', n, true);
      expect(c.after_rise, "after a rise");
      clear();
      expect(c.after_clear_high, "cleared while high");
    }
  }
}

TEST_F(IoPortsTest, PinsNotConfiguredAsEintRequestNothing) {
  w(IoPorts::kExtint, 0x22222222);  // falling edges everywhere
  w(IoPorts::kPcong, 0x0000);       // all inputs
  ports_.set_input('G', 1, false);
  ports_.set_input('G', 6, false);
  w(IoPorts::kExtint, 0x00000000);  // low level: the pins are low, but not EINT
  EXPECT_EQ(intpnd(), 0u);
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0u);
  w(IoPorts::kPcong, 0x5555);  // outputs
  w(IoPorts::kPdatg, 0);
  EXPECT_EQ(intpnd(), 0u);
  w(IoPorts::kPcong, 0xf00c);  // EINT1, EINT6, EINT7 while low: a level is seen at once
  EXPECT_EQ(intpnd(), (1u << irq::kEint1) | (1u << irq::kEint4567));
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0x4u);
}

// The board's push-buttons on EINT6 and EINT7 with the firmware's settings.
TEST_F(IoPortsTest, Eint4To7ShareOneSourceWithTheirOwnPendingBits) {
  w(IoPorts::kPcong, 0xf5ff);
  w(IoPorts::kExtint, 0x22000220);
  w(IoPorts::kExtintpnd, 0xff);
  clear_intc(0x1fffffff);
  EXPECT_EQ(intpnd(), 0u) << "level-triggered EINT0 and EINT3 read high: nothing pending";

  intc_.write(IC::kIntcon, 0x1, Width::Word);
  intc_.write(IC::kIntmsk, 0x07ffffff & ~((1u << irq::kEint4567) | (1u << 26)), Width::Word);
  ports_.set_input('G', 6, false);  // left button pressed
  ports_.set_input('G', 7, false);  // and the right one
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0xcu);
  EXPECT_EQ(intpnd(), 1u << irq::kEint4567);
  EXPECT_EQ(machine_.bus().read(0x18, Width::Word, cpu::Access::Fetch, false).data, 0xea000004u);

  w(IoPorts::kExtintpnd, 0x4);  // the handler acknowledges the left one first
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0x8u);
  clear_intc(1u << irq::kEint4567);
  EXPECT_EQ(intpnd(), 0u) << "no new event: the shared source stays clear";
  EXPECT_FALSE(machine_.cpu().irq_line());

  ports_.set_input('G', 6, true);
  ports_.set_input('G', 7, true);
  EXPECT_EQ(intpnd(), 0u) << "releases are rising edges";
  ports_.set_input('G', 6, false);
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0xcu);
  EXPECT_EQ(intpnd(), 1u << irq::kEint4567);
  EXPECT_TRUE(machine_.cpu().irq_line());
}

TEST_F(IoPortsTest, LevelTriggerChangedToEdgeStopsHoldingItsSource) {
  w(IoPorts::kPcong, 3u << 8);  // EINT4
  w(IoPorts::kExtint, 0);       // low level
  ports_.set_input('G', 4, false);
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0x1u);
  w(IoPorts::kExtint, 4u << 16);  // rising edge
  w(IoPorts::kExtintpnd, 0x1);
  clear_intc(1u << irq::kEint4567);
  EXPECT_EQ(r(IoPorts::kExtintpnd), 0u);
  EXPECT_EQ(intpnd(), 0u);
}

}  // namespace
}  // namespace ev40::soc
