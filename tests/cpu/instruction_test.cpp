// Runs the instruction cases of tests/cpu/cases: each case's code (assembled at build time)
// is copied into the test machine, the initial state is set, the core steps, and the whole
// state is compared with the expected one: every banked register, the CPSR, every SPSR, the
// PC, the cycles if given, and every byte of RAM (a byte that changed must be expected).
// Each case also runs with the same memory reached only through Bus::read/write (cycles are
// not compared there: the core prices code outside direct memory differently). Either way it
// runs twice: by step() calls, the reference path, and by one run() given the cycles those
// steps took, which executes decoded code by its chains (a test and the B<cond> after it fused
// once both are decoded) and must end in the same state after as many instructions.
//
// Initial state (second column), all optional:
//   at=A            code address (default 0x1000); pc=A starts elsewhere (default: at)
//   cpsr=P          default svc:IF, T from the state column; or mode=M flags=NZCV i=0|1 f=0|1
//   rN=V sp= lr=    registers of the initial mode; rN_M=V registers of mode M (usr fiq irq
//                   svc abt und sys); spsr=P (initial mode) spsr_M=P
//   [A]=V,V..       words from A; [A]h=V.. halfwords; [A]b=V.. bytes
//   irq=1 fiq=1     interrupt lines asserted
//   steps=N         step() calls (default 1)
// Expected state (third column): the same register, PSR and memory items (rN and spsr are of
// the final mode), pc=A (default: the next instruction after `steps` instructions), t=0|1,
// cycles=N, exc=und|swi|pabt|dabt|irq|fiq (pc at the vector, the exception's mode, I set,
// ARM state, F set for FIQ, the mode's SPSR = the initial CPSR; later items override).
// Anything not given must be unchanged. V is a number (0x.., decimal, -N) or code[+-N], the
// code address; P is a number or M[:letters] with letters from N Z C V I F T.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "case_file.h"
#include "test_machine.h"

namespace ev40::cpu::test {
namespace {

constexpr uint32_t kDefaultCode = 0x1000;

struct MemItem {
  uint32_t address;
  int width;  // bytes
  uint32_t value;
};

struct State {
  uint32_t code = kDefaultCode;
  uint32_t pc = kDefaultCode;
  uint32_t cpsr = 0;
  uint32_t regs[kPhysRegs] = {};
  uint32_t spsr[6] = {};
  std::vector<MemItem> memory;
  bool irq = false, fiq = false;
  int steps = 1;
  std::optional<uint64_t> cycles;
};

class Reader {
 public:
  explicit Reader(uint32_t code) : code_(code) {}
  std::string error;

  bool number(const std::string& s, uint32_t& out) {
    std::string t = s;
    uint32_t base = 0;
    if (t.rfind("code", 0) == 0) {
      base = code_;
      t = t.substr(4);
      if (t.empty()) {
        out = base;
        return true;
      }
      if (t[0] != '+' && t[0] != '-') return bad(s);
    }
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t = t.substr(1);
    if (t.empty()) return bad(s);
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (*end != '\0' || v > 0xffffffffull) return bad(s);
    const uint32_t magnitude = static_cast<uint32_t>(v);
    out = negative ? base - magnitude : base + magnitude;
    return true;
  }

  bool psr(const std::string& s, uint32_t& out) {
    const auto colon = s.find(':');
    Mode m;
    if (!mode_from_name(s.substr(0, colon), m)) return number(s, out);
    out = static_cast<uint32_t>(m);
    if (colon == std::string::npos) return true;
    for (char c : s.substr(colon + 1)) {
      const uint32_t bit = psr_letter(c);
      if (!bit) return bad(s);
      out |= bit;
    }
    return true;
  }

  bool flags(const std::string& s, uint32_t& out) {
    out = 0;
    if (s == "-") return true;
    for (char c : s) {
      const uint32_t bit = psr_letter(c);
      if (!bit || bit < psr::V) return bad(s);
      out |= bit;
    }
    return true;
  }

  bool bit(const std::string& s, bool& out) {
    if (s != "0" && s != "1") return bad(s);
    out = s == "1";
    return true;
  }

  // rN, rN_M, sp, lr (and their _M forms); pc is handled by the caller.
  bool reg(const std::string& key, Mode current, int& phys) {
    std::string name = key, mode;
    const auto underscore = key.find('_');
    if (underscore != std::string::npos) {
      name = key.substr(0, underscore);
      mode = key.substr(underscore + 1);
    }
    int r = -1;
    if (name == "sp") r = 13;
    else if (name == "lr") r = 14;
    else if (name.size() >= 2 && name[0] == 'r') {
      char* end = nullptr;
      const long n = std::strtol(name.c_str() + 1, &end, 10);
      if (*end == '\0' && n >= 0 && n <= 14) r = static_cast<int>(n);
    }
    if (r < 0) return false;
    Mode m = current;
    if (!mode.empty() && !mode_from_name(mode, m)) return false;
    phys = phys_reg(m, r);
    return true;
  }

  // [A]=V,V.. / [A]h= / [A]b=
  bool memory(const std::string& key, const std::string& value, std::vector<MemItem>& out,
              bool& matched) {
    matched = false;
    if (key.empty() || key[0] != '[') return true;
    matched = true;
    const auto close = key.find(']');
    if (close == std::string::npos) return bad(key);
    uint32_t address;
    if (!number(key.substr(1, close - 1), address)) return false;
    const std::string suffix = key.substr(close + 1);
    const int width = suffix.empty() ? 4 : suffix == "h" ? 2 : suffix == "b" ? 1 : 0;
    if (!width) return bad(key);
    std::istringstream in(value);
    std::string part;
    while (std::getline(in, part, ',')) {
      uint32_t v;
      if (!number(part, v)) return false;
      out.push_back({address, width, v});
      address += width;
    }
    return true;
  }

  bool bad(const std::string& s) {
    error = "cannot read '" + s + "'";
    return false;
  }

 private:
  static uint32_t psr_letter(char c) {
    switch (c) {
      case 'N': return psr::N;
      case 'Z': return psr::Z;
      case 'C': return psr::C;
      case 'V': return psr::V;
      case 'I': return psr::I;
      case 'F': return psr::F;
      case 'T': return psr::T;
    }
    return 0;
  }
  uint32_t code_;
};

Mode mode_of(uint32_t cpsr) { return static_cast<Mode>(cpsr & psr::kModeMask); }

bool is_psr_key(const std::string& key) {
  return key == "cpsr" || key == "mode" || key == "flags" || key == "i" || key == "f" ||
         key == "t";
}

// The PSR keys shared by both columns; true when `item` was one of them.
bool psr_item(Reader& rd, const CaseItem& item, uint32_t& cpsr, bool& ok) {
  ok = true;
  uint32_t v = 0;
  bool b = false;
  if (item.key == "cpsr") {
    ok = rd.psr(item.value, cpsr);
  } else if (item.key == "mode") {
    Mode m = Mode::User;
    ok = mode_from_name(item.value, m) || rd.bad(item.value);
    if (ok) cpsr = (cpsr & ~psr::kModeMask) | static_cast<uint32_t>(m);
  } else if (item.key == "flags") {
    ok = rd.flags(item.value, v);
    if (ok) cpsr = (cpsr & 0x0fffffffu) | v;
  } else if (item.key == "i" || item.key == "f" || item.key == "t") {
    const uint32_t mask = item.key == "i" ? psr::I : item.key == "f" ? psr::F : psr::T;
    ok = rd.bit(item.value, b);
    if (ok) cpsr = b ? cpsr | mask : cpsr & ~mask;
  } else {
    return false;
  }
  return true;
}

// Registers, SPSRs and memory, shared by both columns; true when `item` was one of them
// (then `ok` tells whether it could be read).
bool state_item(Reader& rd, const CaseItem& item, State& s, bool& ok) {
  ok = true;
  if (item.key == "spsr" || item.key.rfind("spsr_", 0) == 0) {
    Mode m = mode_of(s.cpsr);
    if (item.key != "spsr" && !mode_from_name(item.key.substr(5), m)) {
      ok = rd.bad(item.key);
    } else if (bank_index(m) == 0) {
      rd.error = "user and system mode have no SPSR";
      ok = false;
    } else {
      ok = rd.psr(item.value, s.spsr[bank_index(m)]);
    }
    return true;
  }
  int p = 0;
  if (rd.reg(item.key, mode_of(s.cpsr), p)) {
    ok = rd.number(item.value, s.regs[p]);
    return true;
  }
  bool matched = false;
  ok = rd.memory(item.key, item.value, s.memory, matched);
  return matched;
}

bool read_initial(const InstructionCase& c, State& s, std::string& error) {
  // The code address first: `code` in values refers to it.
  for (const CaseItem& item : c.initial)
    if (item.key == "at" && !Reader(0).number(item.value, s.code)) {
      error = "bad at=" + item.value;
      return false;
    }
  Reader rd(s.code);
  s.pc = s.code;
  s.cpsr = static_cast<uint32_t>(Mode::Supervisor) | psr::I | psr::F;
  bool ok = true;
  for (const CaseItem& item : c.initial)
    if (psr_item(rd, item, s.cpsr, ok) && !ok) break;
  s.cpsr = c.thumb ? s.cpsr | psr::T : s.cpsr & ~psr::T;
  for (const CaseItem& item : c.initial) {
    if (!ok) break;
    if (item.key == "at" || is_psr_key(item.key)) continue;
    if (item.key == "pc" || item.key == "r15") {
      ok = rd.number(item.value, s.pc);
    } else if (item.key == "irq" || item.key == "fiq") {
      ok = rd.bit(item.value, item.key == "irq" ? s.irq : s.fiq);
    } else if (item.key == "steps") {
      uint32_t n;
      ok = rd.number(item.value, n) && n > 0 && n < 1000;
      s.steps = static_cast<int>(n);
    } else if (!state_item(rd, item, s, ok)) {
      rd.error = "unknown initial item '" + item.key + "'";
      ok = false;
    }
  }
  if (!ok) error = rd.error;
  return ok;
}

struct ExceptionInfo {
  const char* name;
  uint32_t vector;
  Mode mode;
  bool sets_f;
};
constexpr ExceptionInfo kExceptions[] = {
    {"und", 0x04, Mode::Undefined, false}, {"swi", 0x08, Mode::Supervisor, false},
    {"pabt", 0x0c, Mode::Abort, false},    {"dabt", 0x10, Mode::Abort, false},
    {"irq", 0x18, Mode::Irq, false},       {"fiq", 0x1c, Mode::Fiq, true},
};

bool read_expected(const InstructionCase& c, const State& init, State& e, std::string& error) {
  Reader rd(init.code);
  e = init;
  e.memory.clear();
  e.pc = init.pc + static_cast<uint32_t>(init.steps) * (c.thumb ? 2 : 4);
  bool ok = true;
  for (const CaseItem& item : c.expected) {
    if (item.key != "exc") continue;
    const ExceptionInfo* x = nullptr;
    for (const ExceptionInfo& candidate : kExceptions)
      if (item.value == candidate.name) x = &candidate;
    if (!x) {
      error = "unknown exception '" + item.value + "'";
      return false;
    }
    e.pc = x->vector;
    e.cpsr = (init.cpsr & ~(psr::kModeMask | psr::T)) | static_cast<uint32_t>(x->mode) | psr::I;
    if (x->sets_f) e.cpsr |= psr::F;
    e.spsr[bank_index(x->mode)] = init.cpsr;
  }
  for (const CaseItem& item : c.expected)
    if (psr_item(rd, item, e.cpsr, ok) && !ok) break;
  for (const CaseItem& item : c.expected) {
    if (!ok) break;
    if (item.key == "exc" || is_psr_key(item.key)) continue;
    if (item.key == "pc" || item.key == "r15") {
      ok = rd.number(item.value, e.pc);
    } else if (item.key == "cycles") {
      uint32_t n;
      ok = rd.number(item.value, n);
      e.cycles = n;
    } else if (!state_item(rd, item, e, ok)) {
      rd.error = "unknown expected item '" + item.key + "'";
      ok = false;
    }
  }
  if (!ok) error = rd.error;
  return ok;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

uint32_t read_host(const uint8_t* p, int width) {
  uint32_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(width));
  return v;
}

struct CaseInput {
  InstructionCase c;
  std::vector<uint8_t> code;  // the case's slot
  unsigned slot = 0;
};

// How a case's instructions are executed: by `steps` step() calls, or by one run() of a budget
// (the cycles the steps took).
struct Execution {
  bool run = false;
  uint64_t budget = 0;
};
// What an execution spent.
struct Spent {
  uint64_t cycles = 0, instructions = 0;
};

void run_on(const CaseInput& in, const State& init, const State& want, bool via_bus,
            Execution how, Spent& spent) {
  TestMemory mem;
  ForwardingBus forwarding(mem.bus);
  Bus& bus = via_bus ? static_cast<Bus&>(forwarding) : static_cast<Bus&>(mem.bus);

  uint8_t* code = mem.bus.host(init.code);
  ASSERT_TRUE(code && mem.bus.host(init.code + kCaseSlotBytes - 1))
      << "code address " << hex(init.code) << " is not in RAM";
  std::memcpy(code, in.code.data(), kCaseSlotBytes);
  for (const MemItem& m : init.memory) {
    uint8_t* p = mem.bus.host(m.address);
    ASSERT_TRUE(p && mem.bus.host(m.address + m.width - 1))
        << "initial memory at " << hex(m.address) << " is not in RAM";
    std::memcpy(p, &m.value, static_cast<size_t>(m.width));
  }

  Arm7tdmi cpu(bus);
  cpu.set_cpsr(init.cpsr);
  for (int p = 0; p < kPhysRegs; ++p)
    cpu.set_banked_reg(phys_mode(p), phys_number(p), init.regs[p]);
  for (int b = 1; b < 6; ++b) cpu.set_banked_spsr(kBankMode[b], init.spsr[b]);
  cpu.set_reg(15, init.pc);
  cpu.set_irq(init.irq);
  cpu.set_fiq(init.fiq);

  const std::vector<uint8_t> fast_before(mem.fast, mem.fast + kFastSize);
  const std::vector<uint8_t> slow_before(mem.slow, mem.slow + kSlowSize);

  uint64_t cycles = 0;
  if (how.run)
    cycles = cpu.run(how.budget);
  else
    for (int i = 0; i < init.steps; ++i) cycles += cpu.step();
  spent = {cycles, cpu.instructions()};

  std::ostringstream diff;
  auto compare = [&](const std::string& what, uint32_t got, uint32_t expected) {
    if (got != expected)
      diff << "\n  " << what << ": expected " << hex(expected) << ", got " << hex(got);
  };
  compare("pc", cpu.reg(15), want.pc);
  compare("cpsr", cpu.cpsr(), want.cpsr);
  for (int p = 0; p < kPhysRegs; ++p)
    compare(phys_name(p), cpu.banked_reg(phys_mode(p), phys_number(p)), want.regs[p]);
  for (int b = 1; b < 6; ++b)
    compare(std::string("spsr_") + mode_name(kBankMode[b]), cpu.banked_spsr(kBankMode[b]),
            want.spsr[b]);
  if (want.cycles && !via_bus && cycles != *want.cycles)
    diff << "\n  cycles: expected " << *want.cycles << ", got " << cycles;

  std::set<uint32_t> expected_bytes;
  for (const MemItem& m : want.memory) {
    const uint8_t* p = mem.bus.host(m.address);
    if (!p) {
      diff << "\n  expected memory at " << hex(m.address) << " is not in RAM";
      continue;
    }
    compare("memory at " + hex(m.address), read_host(p, m.width), m.value);
    for (int i = 0; i < m.width; ++i) expected_bytes.insert(m.address + i);
  }
  auto check_untouched = [&](const uint8_t* now, const std::vector<uint8_t>& before,
                             uint32_t base) {
    int reported = 0;
    for (size_t i = 0; i < before.size() && reported < 4; ++i)
      if (now[i] != before[i] && !expected_bytes.count(base + static_cast<uint32_t>(i))) {
        diff << "\n  unexpected write: byte at " << hex(base + static_cast<uint32_t>(i))
             << " changed from " << int(before[i]) << " to " << int(now[i]);
        ++reported;
      }
  };
  check_untouched(mem.fast, fast_before, kFastBase);
  check_untouched(mem.slow, slow_before, kSlowBase);
  EXPECT_TRUE(diff.str().empty()) << "after " << init.steps << " step(s):" << diff.str();
}

class InstructionCaseTest : public testing::Test {
 public:
  explicit InstructionCaseTest(CaseInput in) : in_(std::move(in)) {}
  void TestBody() override {
    const InstructionCase& c = in_.c;
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << ": " << (c.thumb ? "thumb " : "arm ")
                                    << c.source);
    uint32_t tag;
    std::memcpy(&tag, in_.code.data() + kCaseSlotBytes - 4, 4);
    ASSERT_EQ(tag, kCaseTagBase + in_.slot) << "assembled cases and case files disagree";
    State init, want;
    std::string error;
    ASSERT_TRUE(read_initial(c, init, error)) << error;
    ASSERT_TRUE(read_expected(c, init, want, error)) << error;
    for (const bool via_bus : {false, true}) {
      SCOPED_TRACE(via_bus ? "through Bus::read/write" : "direct memory");
      Spent stepped, ran;
      {
        SCOPED_TRACE("step()");
        run_on(in_, init, want, via_bus, {}, stepped);
      }
      if (HasFatalFailure()) return;
      SCOPED_TRACE("run()");
      run_on(in_, init, want, via_bus, {true, stepped.cycles}, ran);
      EXPECT_EQ(ran.cycles, stepped.cycles);
      EXPECT_EQ(ran.instructions, stepped.instructions);
    }
  }

 private:
  CaseInput in_;
};

std::string suite_name(const std::string& group) {
  std::string name = "Cases";
  bool upper = true;
  for (char ch : group) {
    if (ch == '_' || ch == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return name;
}

void register_cases() {
  std::ifstream bin(EV40_CPU_CASES_BIN, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(bin)),
                                   std::istreambuf_iterator<char>());
  std::string error;
  if (image.empty()) error = std::string(EV40_CPU_CASES_BIN) + ": cannot read";
  unsigned slot = 0;
  std::istringstream files(EV40_CPU_CASE_FILES);
  std::string path;
  while (error.empty() && std::getline(files, path, ',')) {
    for (InstructionCase& c : read_case_file(path, error)) {
      CaseInput in;
      in.slot = slot;
      const size_t offset = size_t{slot} * kCaseSlotBytes;
      if (offset + kCaseSlotBytes <= image.size())
        in.code.assign(image.begin() + offset, image.begin() + offset + kCaseSlotBytes);
      else
        in.code.assign(kCaseSlotBytes, 0);
      in.c = std::move(c);
      const std::string suite = suite_name(in.c.group);
      std::string name = "L";
      name += std::to_string(in.c.line);
      const std::string file = in.c.file;
      const int line = in.c.line;
      testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, file.c_str(), line,
                            [in = std::move(in)]() -> testing::Test* {
                              return new InstructionCaseTest(in);
                            });
      ++slot;
    }
  }
  if (!error.empty()) {
    testing::RegisterTest("CaseFiles", "Load", nullptr, nullptr, __FILE__, __LINE__,
                          [error]() -> testing::Test* {
                            struct Failing : testing::Test {
                              std::string why;
                              void TestBody() override { FAIL() << why; }
                            };
                            auto* t = new Failing;
                            t->why = error;
                            return t;
                          });
  }
}

}  // namespace
}  // namespace ev40::cpu::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ev40::cpu::test::register_cases();
  return RUN_ALL_TESTS();
}
