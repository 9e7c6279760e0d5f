// What the two cores of the differential test share: the memory layout, the register state
// they are compared on, and the interface each core is driven through.
#pragma once

#include <cstdint>
#include <string>

namespace ev40::difftest {

// Code and data live in separate windows, so that no store ever touches code (Unicorn keeps
// translations of the code) and every instruction is written just before it runs. The
// exception vectors have a window of their own at 0: a vector's instruction is written there
// when an exception has been taken, like any other. Everything else aborts.
constexpr uint32_t kVectorBase = 0;
constexpr uint32_t kVectorSize = 0x1000;
constexpr uint32_t kCodeBase = 0x00008000;
constexpr uint32_t kCodeSize = 0x8000;
constexpr uint32_t kCodeEnd = kCodeBase + kCodeSize;
constexpr uint32_t kDataBase = 0x00100000;
constexpr uint32_t kDataSize = 0x2000;
constexpr uint32_t kDataEnd = kDataBase + kDataSize;

// Undefined instructions (ARM and Thumb) put right after the instruction about to run, so
// that Unicorn translates that instruction alone; the next instruction overwrites them before
// they could run.
constexpr uint32_t kArmFence = 0xe7f000f0;
constexpr uint16_t kThumbFence = 0xde00;

namespace cpsr {
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr uint32_t I = 1u << 7, F = 1u << 6, T = 1u << 5;
constexpr uint32_t kMode = 0x1f;
}  // namespace cpsr

// The vector of each exception (what the step after it shows in r15).
constexpr uint32_t kUndefinedVector = 0x04, kSwiVector = 0x08, kPrefetchAbortVector = 0x0c,
                   kDataAbortVector = 0x10, kIrqVector = 0x18, kFiqVector = 0x1c;

constexpr uint32_t kUsr = 0x10, kFiq = 0x11, kIrq = 0x12, kSvc = 0x13, kAbt = 0x17, kUnd = 0x1b,
                   kSys = 0x1f;
constexpr uint32_t kModes[7] = {kUsr, kFiq, kIrq, kSvc, kAbt, kUnd, kSys};
inline bool mode_valid(uint32_t m) {
  for (uint32_t v : kModes)
    if ((m & cpsr::kMode) == v) return true;
  return false;
}
inline bool mode_has_spsr(uint32_t m) {
  m &= cpsr::kMode;
  return mode_valid(m) && m != kUsr && m != kSys;
}
const char* mode_name(uint32_t m);

// The registers of the current mode, as compared after every instruction.
struct CpuState {
  uint32_t r[16] = {};  // r[15]: address of the next instruction
  uint32_t cpsr = 0;
  uint32_t spsr = 0;    // meaningful only when mode_has_spsr(cpsr)
  bool thumb() const { return cpsr & cpsr::T; }
  uint32_t mode() const { return cpsr & cpsr::kMode; }
};

// Every register of every mode: what a sequence starts from, and what is compared at its end.
struct FullState {
  uint32_t cpsr = 0;
  uint32_t pc = 0;
  uint32_t low[8] = {};     // r0..r7, shared by all modes
  uint32_t usr_hi[7] = {};  // r8..r14 of user and system mode (r8..r12 also of all but FIQ)
  uint32_t fiq_hi[7] = {};  // r8..r14 of FIQ mode
  uint32_t bank[4][2] = {}; // r13, r14 of IRQ, SVC, ABT, UND
  uint32_t spsr[5] = {};    // SPSR of IRQ, SVC, ABT, UND, FIQ
  bool operator==(const FullState&) const = default;
};
// Index into FullState::bank (0..3) and FullState::spsr (0..4) of a mode with an SPSR.
int bank_index(uint32_t mode);
int spsr_index(uint32_t mode);

// One core under test, with its own copy of both memory windows.
class Core {
 public:
  virtual ~Core() = default;
  virtual const char* name() const = 0;
  virtual uint8_t* code() = 0;  // host memory of the code window
  virtual uint8_t* data() = 0;  // host memory of the data window
  virtual uint8_t* vectors() = 0;  // host memory of the vector window
  // Host memory of a byte of one of the windows; nullptr elsewhere.
  uint8_t* host(uint32_t address) {
    if (address - kVectorBase < kVectorSize) return vectors() + (address - kVectorBase);
    if (address - kCodeBase < kCodeSize) return code() + (address - kCodeBase);
    if (address - kDataBase < kDataSize) return data() + (address - kDataBase);
    return nullptr;
  }
  // Bytes of the code window were changed from outside (an instruction or a literal).
  virtual void code_written(uint32_t address, uint32_t size) = 0;
  // A new sequence: drop whatever the core remembers of old code.
  virtual void new_sequence() = 0;
  virtual void load(const FullState& s) = 0;
  virtual FullState save() = 0;
  // The interrupt inputs, as they stay until changed. step() takes an interrupt that they
  // request and the CPSR does not mask instead of executing an instruction.
  virtual void set_interrupt_lines(bool irq, bool fiq) = 0;
  // Executes one instruction (taking the exception it raises), or takes a pending interrupt;
  // false (with a message) when the core could not.
  virtual bool step(std::string& error) = 0;
  virtual CpuState state() = 0;
  // Overwrites the CPSR bits in `mask` with those of `value` (flags the architecture leaves
  // unpredictable are made equal again after the compare).
  virtual void set_cpsr_bits(uint32_t mask, uint32_t value) = 0;
};

}  // namespace ev40::difftest
