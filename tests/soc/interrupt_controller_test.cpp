// The interrupt controller on its registers: requests, masks, modes, priorities, the
// in-service registers and the vectored answer to the core's fetch at 0x18.
#include "soc/interrupt_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine.h"

namespace ev40::soc {
namespace {

using cpu::Access;
using cpu::Width;
using IC = InterruptController;

constexpr uint32_t bit(unsigned source) { return 1u << source; }
// Bit 26 of INTMSK, above the 26 source bits; while it is set no source reaches either line,
// whatever its own mask bit says.
constexpr uint32_t kGlobal = bit(irq::kGlobalMaskBit);
constexpr uint32_t kMemoryAt0x18 = 0xe59ff018;  // what the boot code has at the IRQ vector
constexpr uint32_t kVectored = 0x1;             // IRQ on, FIQ off (the firmware's setting)
// INTCON bits switch things off when set: bit 0 the FIQ line, bit 1 the IRQ line, bit 2 vectoring.
// 0x5 is therefore non-vectored with FIQ off.
constexpr uint32_t kNonVectored = 0x5;

// rom_ is declared before machine_, so it is built first and destroyed last: the bus is given a
// pointer to its bytes. intc_ comes after the machine it refers to.
class InterruptControllerTest : public ::testing::Test {
 protected:
  InterruptControllerTest() {
    const uint32_t word = kMemoryAt0x18;
    // A recognisable word at the vector lets a test tell who answered the fetch: this value means
    // memory, a 0xea...... branch means the controller.
    std::memcpy(rom_.data() + 0x18, &word, 4);
    machine_.bus().map_memory("rom", 0, static_cast<uint32_t>(rom_.size()), rom_.data(), false, {});
  }
  uint32_t r(uint32_t offset) { return intc_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { intc_.write(offset, value, Width::Word); }
  // The core's fetch of the IRQ vector.
  uint32_t fetch_vector() { return machine_.bus().read(0x18, Width::Word, Access::Fetch, false).data; }
  bool irq() { return machine_.cpu().irq_line(); }
  bool fiq() { return machine_.cpu().fiq_line(); }
  // Replaces the whole mask: the sources given and the global bit are opened, and a source left
  // out is masked again.
  void unmask(uint32_t sources) { w(IC::kIntmsk, 0x07ffffff & ~(sources | kGlobal)); }

  std::vector<uint8_t> rom_ = std::vector<uint8_t>(0x1000);
  sim::Machine machine_;
  IC intc_{machine_};
};

TEST_F(InterruptControllerTest, RegistersHoldTheirResetValuesAndResetRestoresThem) {
  struct Case {
    uint32_t offset, value;
  };
  const Case cases[] = {
      {IC::kIntcon, 0x7},        {IC::kIntpnd, 0},         {IC::kIntmod, 0},
      {IC::kIntmsk, 0x07ffffff}, {IC::kIPslv, 0x1b1b1b1b}, {IC::kIPmst, 0x1f1b},
      {IC::kICslv, 0x1b1b1b1b},  {IC::kIIspr, 0},          {IC::kFIspr, 0},
  };
  // The first round sees the state after construction, the second the state after reset(). The
  // reset has to drop the ADC's level as well as the requests, or INTPND would not read 0 in the
  // second round.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(r(c.offset), c.value) << intc_.register_name(c.offset);
    EXPECT_EQ(r(IC::kICmst) & 0xff, 0x1bu);
    EXPECT_FALSE(irq());
    EXPECT_FALSE(fiq());
    // Change everything, then reset.
    w(IC::kIntcon, 0);
    w(IC::kIntmod, 0x1);
    w(IC::kIntmsk, 0);
    w(IC::kIPslv, 0xe4e4e4e4);
    w(IC::kIPmst, 0xe4);
    intc_.request(irq::kTimer0);
    intc_.set_level(irq::kAdc, true);
    EXPECT_EQ(fetch_vector(), 0xea000010u);
    EXPECT_TRUE(fiq());  // ADC, routed to FIQ
    intc_.reset();
  }
  EXPECT_EQ(fetch_vector(), kMemoryAt0x18);
}

// A request stays in INTPND while it is in service; the fetch at 0x18 only adds its bit to I_ISPR.
// Writing that bit to I_ISPC ends both, and this lets the IRQ line rise for the source that
// waited.
TEST_F(InterruptControllerTest, TwoSourcesInVectoredModeAreServedHigherPriorityFirst) {
  w(IC::kIntcon, kVectored);
  unmask(bit(irq::kTimer0) | bit(irq::kEint1));
  intc_.request(irq::kTimer0);
  intc_.request(irq::kEint1);
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kTimer0) | bit(irq::kEint1));
  EXPECT_EQ(r(IC::kIIspr), 0u);
  EXPECT_TRUE(irq());

  // The branch offset counts words from the fetch address plus 8: 0x18 + 8 + 1 * 4 = 0x24. In the
  // same way 0x10 words give 0x20 + 0x40 = 0x60.
  EXPECT_EQ(fetch_vector(), 0xea000001u);  // b 0x24, EINT1's vector
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kEint1));
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kTimer0) | bit(irq::kEint1));
  EXPECT_FALSE(irq()) << "a lower-priority source waits while EINT1 is in service";

  w(IC::kIIspc, bit(irq::kEint1));
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kTimer0));
  EXPECT_EQ(r(IC::kIIspr), 0u);
  EXPECT_TRUE(irq());

  EXPECT_EQ(fetch_vector(), 0xea000010u);  // b 0x60, TIMER0's vector
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kTimer0));
  w(IC::kIIspc, bit(irq::kTimer0));
  EXPECT_EQ(r(IC::kIntpnd), 0u);
  EXPECT_EQ(r(IC::kIIspr), 0u);
  EXPECT_FALSE(irq());
  EXPECT_EQ(fetch_vector(), kMemoryAt0x18) << "nothing selected: memory answers";
}

TEST_F(InterruptControllerTest, EachSourceBranchesToItsOwnVector) {
  // Indexed by source number, so the first entry is ADC's, a branch to 0x20 + 0x28 * 4 = 0xc0, and
  // the last goes to 0x20. The offsets are not contiguous (0x05 is followed by 0x08), so they
  // cannot be computed from the source number alone.
  const uint32_t words[irq::kSourceCount] = {
      0xea000028, 0xea000020, 0xea00001d, 0xea00001c, 0xea00001b, 0xea00001a, 0xea000019,
      0xea000018, 0xea000015, 0xea000014, 0xea000013, 0xea000012, 0xea000011, 0xea000010,
      0xea00000d, 0xea00000c, 0xea00000b, 0xea00000a, 0xea000009, 0xea000008, 0xea000005,
      0xea000004, 0xea000003, 0xea000002, 0xea000001, 0xea000000,
  };
  w(IC::kIntcon, kVectored);
  unmask(0x03ffffff);
  for (unsigned s = 0; s < irq::kSourceCount; ++s) {
    intc_.request(s);
    EXPECT_EQ(fetch_vector(), words[s]) << IC::source_name(s);
    EXPECT_EQ(r(IC::kIIspr), bit(s)) << IC::source_name(s);
    // Ends the service before the next source is requested; otherwise the bit would still be in
    // I_ISPR, which is compared with a single source.
    w(IC::kIIspc, bit(s));
  }
  EXPECT_EQ(r(IC::kIntpnd), 0u);
}

TEST_F(InterruptControllerTest, MasksModesAndIntconGateTheLines) {
  struct Case {
    const char* what;
    uint32_t intcon, intmsk, intmod;
    bool irq, fiq;
  };
  const uint32_t t0 = bit(irq::kTimer0);
  const uint32_t all = 0x07ffffff;
  const Case cases[] = {
      {"all masked", 0, all, 0, false, false},
      {"source unmasked, global masked", 0, all & ~t0, 0, false, false},
      {"global unmasked, source masked", 0, all & ~kGlobal, 0, false, false},
      {"both unmasked", 0, all & ~(t0 | kGlobal), 0, true, false},
      {"another source unmasked", 0, all & ~(bit(irq::kAdc) | kGlobal), 0, false, false},
      {"IRQ line off in INTCON", 0x2, all & ~(t0 | kGlobal), 0, false, false},
      {"non-vectored", 0x4, all & ~(t0 | kGlobal), 0, true, false},
      {"routed to FIQ", 0, all & ~(t0 | kGlobal), t0, false, true},
      {"FIQ, FIQ line off", 0x1, all & ~(t0 | kGlobal), t0, false, false},
      {"FIQ, global masked", 0, all & ~t0, t0, false, false},
  };
  // Requested once for all the cases: no vector is fetched and I_ISPC is not written, so the
  // request stays pending and the register writes alone must move the lines.
  intc_.request(irq::kTimer0);
  for (const Case& c : cases) {
    w(IC::kIntcon, c.intcon);
    w(IC::kIntmsk, c.intmsk);
    w(IC::kIntmod, c.intmod);
    EXPECT_EQ(irq(), c.irq) << c.what;
    EXPECT_EQ(fiq(), c.fiq) << c.what;
    EXPECT_EQ(r(IC::kIntpnd), t0) << c.what << ": a request is pending whatever the masks";
  }
}

TEST_F(InterruptControllerTest, FiqSourceShowsInFIsprAndLeavesTheIrqVectorAlone) {
  w(IC::kIntcon, 0);  // vectored, both lines on
  w(IC::kIntmod, bit(irq::kTimer1));
  unmask(bit(irq::kTimer1) | bit(irq::kUrxd0));
  intc_.request(irq::kTimer1);
  EXPECT_TRUE(fiq());
  EXPECT_FALSE(irq());
  // F_ISPR shows the source without any fetch, whereas I_ISPR stays 0 until the core fetches the
  // IRQ vector.
  EXPECT_EQ(r(IC::kFIspr), bit(irq::kTimer1));
  EXPECT_EQ(fetch_vector(), kMemoryAt0x18) << "no IRQ source: memory answers";
  EXPECT_EQ(r(IC::kIIspr), 0u);

  intc_.request(irq::kUrxd0);
  EXPECT_TRUE(irq());
  EXPECT_EQ(fetch_vector(), 0xea000018u) << "the FIQ-mode source, though higher, is not vectored";
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kUrxd0));

  w(IC::kFIspc, bit(irq::kTimer1));
  EXPECT_FALSE(fiq());
  EXPECT_EQ(r(IC::kFIspr), 0u);
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kUrxd0));
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kUrxd0)) << "F_ISPC leaves I_ISPR alone";
}

TEST_F(InterruptControllerTest, NonVectoredModeLetsMemoryAnswerAndLatchesIIsprOnTheFetch) {
  w(IC::kIntcon, kNonVectored);
  unmask(bit(irq::kUtxd0) | bit(irq::kTick));
  intc_.request(irq::kUtxd0);
  intc_.request(irq::kTick);
  EXPECT_TRUE(irq());
  EXPECT_EQ(r(IC::kIIspr), 0u) << "nothing in service before the core takes the IRQ";
  EXPECT_EQ(fetch_vector(), kMemoryAt0x18);
  // TICK has the higher priority, so it is latched although UTXD0 was requested first. Only the
  // word returned differs from vectored mode; the fetch still puts the winner in service.
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kTick));
  w(IC::kIIspc, bit(irq::kTick));
  EXPECT_EQ(fetch_vector(), kMemoryAt0x18);
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kUtxd0));
}

TEST_F(InterruptControllerTest, DataReadsOfTheVectorReadMemoryAndLatchNothing) {
  w(IC::kIntcon, kVectored);
  unmask(bit(irq::kEint0));
  intc_.request(irq::kEint0);
  // Same address and width as the core's vector fetch, but Access::Load: the kind of access
  // decides whether the controller answers and latches.
  EXPECT_EQ(machine_.bus().read(0x18, Width::Word, Access::Load, false).data, kMemoryAt0x18);
  EXPECT_EQ(r(IC::kIIspr), 0u);
}

TEST_F(InterruptControllerTest, LevelSourceIsPendingAgainAfterIIspcWhileActive) {
  w(IC::kIntcon, kVectored);
  unmask(bit(irq::kEint0));
  intc_.set_level(irq::kEint0, true);
  EXPECT_EQ(fetch_vector(), 0xea000000u);
  // The clear takes the source out of service, but the line is still active and makes it pending
  // again at once. Once the level has dropped, the same write below clears it for good.
  w(IC::kIIspc, bit(irq::kEint0));
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kEint0));
  EXPECT_EQ(r(IC::kIIspr), 0u);
  EXPECT_TRUE(irq());

  EXPECT_EQ(fetch_vector(), 0xea000000u);
  intc_.set_level(irq::kEint0, false);
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kEint0)) << "the request stays pending until cleared";
  w(IC::kIIspc, bit(irq::kEint0));
  EXPECT_EQ(r(IC::kIntpnd), 0u);
  EXPECT_FALSE(irq());
}

TEST_F(InterruptControllerTest, HigherPrioritySourceInterruptsOneInService) {
  w(IC::kIntcon, kVectored);
  unmask(bit(irq::kEint0) | bit(irq::kEint1) | bit(irq::kTimer0));
  intc_.request(irq::kEint1);
  EXPECT_EQ(fetch_vector(), 0xea000001u);
  intc_.request(irq::kTimer0);
  // TIMER0 ranks below EINT1, so it waits; EINT0 ranks above and raises the line again. Services
  // nest: I_ISPR then holds both bits, and TIMER0 gets its turn only when both are cleared.
  EXPECT_FALSE(irq());
  intc_.request(irq::kEint0);
  EXPECT_TRUE(irq());
  EXPECT_EQ(fetch_vector(), 0xea000000u);
  EXPECT_EQ(r(IC::kIIspr), bit(irq::kEint0) | bit(irq::kEint1));
  w(IC::kIIspc, bit(irq::kEint0));
  EXPECT_FALSE(irq()) << "EINT1 is still in service";
  w(IC::kIIspc, bit(irq::kEint1));
  EXPECT_TRUE(irq());
  EXPECT_EQ(fetch_vector(), 0xea000010u);
}

// Each byte of I_PSLV, from the top, ranks the slots of mGA to mGD, and the low byte of I_PMST
// ranks the masters; each has four two-bit fields, where 0 is served first. With I_PMST 0x1f63 the
// fields are 1, 2, 0, 3: mGC has 0 and mGA 1, so TIMER3 wins over EINT0.
TEST_F(InterruptControllerTest, ProgrammedPrioritiesChooseTheWinner) {
  struct Case {
    const char* what;
    uint32_t pslv, pmst;
    std::vector<unsigned> requests;
    unsigned winner;
  };
  using namespace irq;
  const Case cases[] = {
      {"reset order: highest bit", 0x1b1b1b1b, 0x1f1b, {kAdc, kUrxd1, kTimer2, kTick}, kTick},
      {"reset order: RTC above ADC", 0x1b1b1b1b, 0x1f1b, {kAdc, kRtc}, kRtc},
      {"mGD first", 0x1b1b1b1b, 0x1fe4, {kEint0, kUrxd0, kTimer0}, kUrxd0},
      {"mGC before mGA", 0x1b1b1b1b, 0x1f63, {kEint0, kZdma0, kTimer3}, kTimer3},
      {"mGA's slots reversed", 0xe41b1b1b, 0x1f1b, {kEint0, kEint1, kEint3}, kEint3},
      {"fixed slots stay last", 0xe41b1b1b, 0x1f1b, {kEint4567, kTick, kEint2}, kEint2},
      {"mGB's sGC first", 0x1b631b1b, 0x1f1b, {kZdma0, kZdma1, kBdma0, kBdma1}, kBdma0},
      {"mGD's sGB first", 0x1b1b1b4b, 0x1f1b, {kUrxd0, kUrxd1, kIic}, kUrxd1},
      {"fixed masters stay last", 0x1b1b1b1b, 0x1fe4, {kRtc, kAdc, kUtxd1}, kUtxd1},
  };
  w(IC::kIntcon, kVectored);
  unmask(0x03ffffff);
  for (const Case& c : cases) {
    // Clears what the case before left pending or in service, since an old source could win the
    // next fetch or hold back the new winner.
    w(IC::kIIspc, 0x03ffffff);
    w(IC::kIPslv, c.pslv);
    w(IC::kIPmst, c.pmst);
    // The current-priority registers follow the programmed ones as soon as these are written,
    // before any request.
    EXPECT_EQ(r(IC::kICslv), c.pslv) << c.what;
    EXPECT_EQ(r(IC::kICmst), c.pmst) << c.what;
    for (unsigned s : c.requests) intc_.request(s);
    EXPECT_EQ(fetch_vector(), IC::branch_word(c.winner)) << c.what;
    EXPECT_EQ(r(IC::kIIspr), bit(c.winner)) << c.what;
  }
}

TEST_F(InterruptControllerTest, NarrowAccessesReachTheirByteLanes) {
  w(IC::kIntmsk, 0x07ffffff);
  // Replaces bits 24 to 31 only: the top byte goes from 0x07 to 0x03, which drops bit 26.
  intc_.write(IC::kIntmsk + 3, 0x03, Width::Byte);  // clears the global bit only
  EXPECT_EQ(r(IC::kIntmsk), 0x03ffffffu);
  intc_.write(IC::kIntmsk, 0x0000, Width::Half);
  EXPECT_EQ(r(IC::kIntmsk), 0x03ff0000u);
  intc_.request(irq::kTimer0);
  intc_.request(irq::kTimer5);
  intc_.request(irq::kAdc);
  // The byte at offset 1 holds bits 8 to 15: TIMER5 is bit 8 and TIMER0 bit 13, so 0x01 | 0x20 =
  // 0x21. ADC, bit 0, lies outside this lane.
  EXPECT_EQ(intc_.read(IC::kIntpnd + 1, Width::Byte), 0x21u);
  intc_.write(IC::kIIspc + 1, 0x20, Width::Byte);  // TIMER0 is bit 13
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kTimer5) | bit(irq::kAdc));
}

// A request is made first so that writing 0 to INTPND has something to lose. Offset 0x28 belongs
// to no register: it reads 0 and has no name, while the write-only I_ISPC reads 0 but does have an
// effect when written.
TEST_F(InterruptControllerTest, ReadOnlyRegistersAndGapsIgnoreWrites) {
  intc_.request(irq::kWdt);
  w(IC::kIntpnd, 0);
  w(IC::kIIspr, 0xffffffff);
  w(IC::kICslv, 0);
  w(0x28, 0xffffffff);
  EXPECT_EQ(r(IC::kIntpnd), bit(irq::kWdt));
  EXPECT_EQ(r(IC::kIIspr), 0u);
  EXPECT_EQ(r(IC::kICslv), 0x1b1b1b1bu);
  EXPECT_EQ(r(0x28), 0u);
  EXPECT_EQ(r(IC::kIIspc), 0u);
  EXPECT_EQ(intc_.register_name(0x28), nullptr);
  EXPECT_STREQ(intc_.register_name(IC::kFIspc), "F_ISPC");
}

}  // namespace
}  // namespace ev40::soc
