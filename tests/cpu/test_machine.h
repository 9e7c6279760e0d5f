// The machine the core's tests run on: two RAM blocks of a MemoryBus, one without wait states
// and one whose N and S accesses differ, and everything else unmapped (an access there
// aborts). Also the banked register file as a flat list, to compare every mode's registers.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/arm7tdmi.h"
#include "cpu/memory_bus.h"

namespace ev40::cpu::test {

constexpr uint32_t kFastBase = 0x00000000, kFastSize = 0x10000;  // vectors, code, data
constexpr uint32_t kSlowBase = 0x00100000, kSlowSize = 0x10000;
constexpr uint8_t kSlowWaitN = 3, kSlowWaitS = 1;  // N costs 4 cycles there, S costs 2

struct TestMemory {
  MemoryBus bus;
  uint8_t* fast = bus.add_ram(kFastBase, kFastSize);
  uint8_t* slow = bus.add_ram(kSlowBase, kSlowSize, kSlowWaitN, kSlowWaitS);
};

// The same memory seen only through Bus::read and Bus::write: the core's path for devices.
class ForwardingBus : public Bus {
 public:
  explicit ForwardingBus(Bus& inner) : inner_(inner) {}
  BusReply read(uint32_t a, Width w, Access k, bool seq) override {
    return inner_.read(a, w, k, seq);
  }
  BusReply write(uint32_t a, Width w, uint32_t v, bool seq) override {
    return inner_.write(a, w, v, seq);
  }

 private:
  Bus& inner_;
};

constexpr Mode kModes[] = {Mode::User,  Mode::Fiq,       Mode::Irq,   Mode::Supervisor,
                           Mode::Abort, Mode::Undefined, Mode::System};

inline const char* mode_name(Mode m) {
  switch (m) {
    case Mode::User: return "usr";
    case Mode::Fiq: return "fiq";
    case Mode::Irq: return "irq";
    case Mode::Supervisor: return "svc";
    case Mode::Abort: return "abt";
    case Mode::Undefined: return "und";
    case Mode::System: return "sys";
  }
  return "?";
}

inline bool mode_from_name(const std::string& s, Mode& m) {
  for (Mode candidate : kModes)
    if (s == mode_name(candidate)) {
      m = candidate;
      return true;
    }
  return false;
}

// Banks of r13, r14 and the SPSR: user and system share bank 0, which has no SPSR.
inline int bank_index(Mode m) {
  switch (m) {
    case Mode::Fiq: return 1;
    case Mode::Irq: return 2;
    case Mode::Supervisor: return 3;
    case Mode::Abort: return 4;
    case Mode::Undefined: return 5;
    default: return 0;
  }
}
constexpr Mode kBankMode[6] = {Mode::User,       Mode::Fiq,   Mode::Irq,
                               Mode::Supervisor, Mode::Abort, Mode::Undefined};

// The 30 physical registers besides the PC: r0-r7, r8-r12 (all but FIQ), r8-r12 of FIQ, and
// r13-r14 of the six banks.
constexpr int kPhysRegs = 30;
inline int phys_reg(Mode m, int r) {
  if (r < 8) return r;
  if (r < 13) return (m == Mode::Fiq ? 13 : 8) + (r - 8);
  return 18 + 2 * bank_index(m) + (r - 13);
}
inline Mode phys_mode(int p) {
  if (p < 8) return Mode::User;
  if (p < 18) return p < 13 ? Mode::User : Mode::Fiq;
  return kBankMode[(p - 18) / 2];
}
inline int phys_number(int p) {
  if (p < 8) return p;
  if (p < 18) return 8 + (p - 8) % 5;
  return 13 + (p - 18) % 2;
}
inline std::string phys_name(int p) {
  std::string name = "r";
  name += std::to_string(phys_number(p));
  if (p >= 13) name += std::string("_") + mode_name(phys_mode(p));
  return name;
}

}  // namespace ev40::cpu::test
