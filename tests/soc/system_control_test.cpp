// SYSCFG mapping the internal SRAM by its cache mode, and the storage registers of the
// system bus and the memory controller with their reset values.
#include "soc/system_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/machine.h"

namespace ev40::soc {
namespace {

using cpu::Width;

// Checks three register blocks by writing at offsets and reading back. The SYSCFG tests share a
// machine with a byte vector mapped as SRAM and look through its bus to see whether the memory
// answers, so a mode change is judged by its effect as well as by the stored value. The bus
// priority and memory controller tests need no machine and build their blocks directly.
constexpr uint32_t kSramBase = 0x10000000, kSramSize = 0x2000;

class SystemControlTest : public ::testing::Test {
 protected:
  // The marks are written after mapping and still seen through the bus, so the mapping uses the
  // vector's own storage and sram_ must not be resized. One lies in each 4 KB half.
  SystemControlTest() {
    machine_.bus().map_memory("sram", kSramBase, kSramSize, sram_.data(), true, {});
    sram_[0x10] = 0x5a;
    sram_[0x1010] = 0xa5;
  }
  // False means either that nothing answered at the address or that another byte was found there.
  bool sram_answers(uint32_t address, uint32_t expected) {
    uint32_t value = 0;
    return machine_.bus().peek(address, Width::Byte, value) && value == expected;
  }

  sim::Machine machine_;
  std::vector<uint8_t> sram_ = std::vector<uint8_t>(kSramSize);
  SystemControl syscfg_{machine_};
};

TEST_F(SystemControlTest, CacheModeDecidesWhetherTheSramAnswers) {
  EXPECT_EQ(syscfg_.read(0, Width::Word), 0x01u);
  EXPECT_TRUE(sram_answers(kSramBase + 0x10, 0x5a)) << "after reset the cache is off";
  const struct {
    uint32_t syscfg;
    bool sram;
  } kCases[] = {
      {0x00, true},   // the firmware's sys_init: cache off, 8 KB SRAM
      {0x06, false},  // CM = 11: 8 KB cache
      {0x02, true},   // CM = 01: 4 KB cache, 4 KB SRAM at 0x10001000
      {0x04, false},  // CM = 10: reserved, taken as cache
      {0x3f, false},
      {0x38, true},   // the other fields leave the SRAM alone
  };
  // The outcome follows bit 2: 0x02 and 0x38 have it clear and keep the SRAM, 0x04 and 0x3f have
  // it set. The probe is at 0x1010 because the 4 KB mode keeps SRAM only from 0x10001000.
  for (const auto& c : kCases) {
    syscfg_.write(0, c.syscfg, Width::Word);
    EXPECT_EQ(syscfg_.read(0, Width::Word), c.syscfg);
    EXPECT_EQ(syscfg_.sram_enabled(), c.sram) << std::hex << "SYSCFG 0x" << c.syscfg;
    EXPECT_EQ(sram_answers(kSramBase + 0x1010, 0xa5), c.sram) << std::hex << "SYSCFG 0x" << c.syscfg;
  }
  // The last case left the SRAM on, so it is switched off first; otherwise the check after the
  // reset would prove nothing.
  syscfg_.write(0, 0x06, Width::Word);
  syscfg_.reset();
  EXPECT_TRUE(sram_answers(kSramBase + 0x10, 0x5a));
}

TEST_F(SystemControlTest, NonCacheableAreasAreStorage) {
  syscfg_.write(0x4, 0x0c800c00, Width::Word);
  // A half-word at offset 2 fills bits 31 to 16 only, hence 0x12340000.
  syscfg_.write(0x8 + 2, 0x1234, Width::Half);
  EXPECT_EQ(syscfg_.read(0x4, Width::Word), 0x0c800c00u);
  EXPECT_EQ(syscfg_.read(0x8, Width::Word), 0x12340000u);
  EXPECT_EQ(syscfg_.read(0xc, Width::Word), 0u);
  EXPECT_STREQ(syscfg_.register_name(0x8), "NCACHBE1");
}

TEST(BusPriorityTest, CurrentOrderIsReadOnlyAndFollowsThePriorities) {
  BusPriority sbus;
  EXPECT_EQ(sbus.read(0, Width::Word), 0x80001b1bu);
  sbus.write(0, 0x8000001b, Width::Word);  // the firmware's sys_init
  EXPECT_EQ(sbus.read(0, Width::Word), 0x80001b1bu);
  // Only the low byte 0x27 counts here: the written 0xff is dropped and bits 15 to 8 read 0x27
  // too.
  sbus.write(0, 0x0000ff27, Width::Word);  // round robin; the order field ignores writes
  EXPECT_EQ(sbus.read(0, Width::Word), 0x00002727u);
  sbus.reset();
  EXPECT_EQ(sbus.read(0, Width::Word), 0x80001b1bu);
  EXPECT_STREQ(sbus.register_name(0), "SBUSCON");
}

TEST(MemoryControllerTest, RegistersResetToTheirValuesAndReadBackAsWritten) {
  MemoryController memory;
  const struct {
    uint32_t offset;
    const char* name;
    uint32_t reset;
  } kRegisters[] = {
      {0x00, "BWSCON", 0x2},  // bank 0: 16-bit flash, little-endian (pins)
      {0x04, "BANKCON0", 0x700}, {0x08, "BANKCON1", 0x700},  {0x0c, "BANKCON2", 0x700},
      {0x10, "BANKCON3", 0x700}, {0x14, "BANKCON4", 0x700},  {0x18, "BANKCON5", 0x700},
      {0x1c, "BANKCON6", 0x18008}, {0x20, "BANKCON7", 0x18008}, {0x24, "REFRESH", 0xac0000},
      {0x28, "BANKSIZE", 0x0},   {0x2c, "MRSRB6", 0x0},     {0x30, "MRSRB7", 0x0},
  };
  for (const auto& reg : kRegisters) {
    EXPECT_STREQ(memory.register_name(reg.offset), reg.name);
    EXPECT_EQ(memory.read(reg.offset, Width::Word), reg.reset) << reg.name;
    memory.write(reg.offset, 0x12345678, Width::Word);
  }
  // 0x78 ends in 000 and the pins hold 010, which gives 0x7a.
  EXPECT_EQ(memory.read(0x00, Width::Word), 0x1234567au) << "BWSCON [2:0] are pins";
  EXPECT_EQ(memory.read(0x2c, Width::Word), 0x12345678u);
  memory.write(0x24 + 3, 0xab, Width::Byte);
  EXPECT_EQ(memory.read(0x24, Width::Word), 0xab345678u);
  EXPECT_EQ(memory.read(0x34, Width::Word), 0u);
  EXPECT_EQ(memory.register_name(0x34), nullptr);
  memory.reset();
  EXPECT_EQ(memory.read(0x1c, Width::Word), 0x18008u);
  EXPECT_EQ(MemoryController(0x1).read(0, Width::Word), 0x1u) << "big-endian, 8-bit bank 0";
}

}  // namespace
}  // namespace ev40::soc
