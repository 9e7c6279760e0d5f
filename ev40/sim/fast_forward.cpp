#include "sim/fast_forward.h"

#include <algorithm>
#include <array>
#include <optional>

#include "sim/machine.h"

namespace ev40::sim {

namespace {

constexpr int kMaxBody = FastForward::kMaxBody;
constexpr uint32_t kMaxBack = 1024;   // bytes a loop's backward branch may reach back
constexpr uint32_t kAlways = 0xe;     // ARM condition AL

enum class Kind : uint8_t { Plain, Load, Store, Other };

int32_t sign_extend(uint32_t value, int bits) {
  return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits);
}

uint32_t rd_of(uint32_t op) { return (op >> 12) & 0xf; }
uint32_t rn_of(uint32_t op) { return (op >> 16) & 0xf; }

// What an ARM instruction may do in a loop that is probed: Plain changes registers and flags
// only, Load reads memory or a device without writing back a base, Store is a word store with
// an immediate offset and no write-back; Other is anything else (the probe gives up).
Kind classify_arm(uint32_t op) {
  if ((op >> 28) == 0xf) return Kind::Other;
  if ((op & 0x0e000000) == 0x0a000000) return Kind::Plain;  // B, BL
  if ((op & 0x0ffffff0) == 0x012fff10) return (op & 0xf) == 15 ? Kind::Other : Kind::Plain;  // BX
  const bool pre = op & (1u << 24), writeback = op & (1u << 21), load = op & (1u << 20);
  if ((op & 0x0c000000) == 0) {
    if (!(op & (1u << 25)) && (op & 0x90) == 0x90) {
      if ((op & 0x0fc000f0) == 0x00000090)  // MUL, MLA
        return rn_of(op) == 15 ? Kind::Other : Kind::Plain;
      if ((op & 0x0f8000f0) == 0x00800090)  // UMULL .. SMLAL
        return rn_of(op) == 15 || rd_of(op) == 15 ? Kind::Other : Kind::Plain;
      if ((op & 0x60) == 0) return Kind::Other;  // SWP and the rest of the space
      return load && pre && !writeback && rd_of(op) != 15 ? Kind::Load : Kind::Other;
    }
    const uint32_t opcode = (op >> 21) & 0xf;
    const bool s = op & (1u << 20);
    if (opcode >= 8 && opcode <= 11 && !s) return Kind::Other;  // MRS, MSR
    return rd_of(op) == 15 ? Kind::Other : Kind::Plain;        // PC writes, the P forms
  }
  if ((op & 0x0c000000) == 0x04000000) {
    if ((op & 0x02000010) == 0x02000010 || !pre || writeback) return Kind::Other;
    if (load) return rd_of(op) == 15 ? Kind::Other : Kind::Load;
    const bool word_immediate = !(op & (1u << 25)) && !(op & (1u << 22));
    return word_immediate && rd_of(op) != 15 ? Kind::Store : Kind::Other;
  }
  return Kind::Other;
}

// The same for Thumb code: the stores are word stores by an immediate offset or from SP.
Kind classify_thumb(uint32_t op) {
  switch (op >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3: return Kind::Plain;  // shifts, add/sub, immediates
    case 0x4:
      if ((op & 0xfc00) == 0x4000) return Kind::Plain;            // ALU operations
      if ((op & 0xfc00) == 0x4400) {                              // high registers, BX
        const uint32_t kind = (op >> 8) & 3;
        const uint32_t rd = (op & 7) | ((op >> 4) & 8);
        if (kind == 3) return (op & 0x80) || ((op >> 3) & 0xf) == 15 ? Kind::Other : Kind::Plain;
        return kind != 1 && rd == 15 ? Kind::Other : Kind::Plain;
      }
      return Kind::Load;                                          // LDR PC-relative
    case 0x5:
      if (op & 0x0200) return (op & 0x0c00) ? Kind::Load : Kind::Other;  // LDRH/LDSB/LDSH; STRH
      return (op & 0x0800) ? Kind::Load : Kind::Other;                   // LDR/LDRB; stores
    case 0x6: case 0x9:
      return (op & 0x0800) ? Kind::Load : Kind::Store;  // word by immediate, by SP
    case 0x7: case 0x8:
      return (op & 0x0800) ? Kind::Load : Kind::Other;  // byte, halfword
    case 0xa: return Kind::Plain;                        // ADD from PC or SP
    case 0xb: return (op & 0x0f00) == 0 ? Kind::Plain : Kind::Other;  // ADD SP; push, pop
    case 0xd: return ((op >> 8) & 0xf) >= 0xe ? Kind::Other : Kind::Plain;  // B<cond>; SWI
    case 0xe: return (op & 0x0800) ? Kind::Other : Kind::Plain;             // B
    case 0xf: return Kind::Plain;                                           // BL halves
    default: return Kind::Other;                                            // LDM, STM
  }
}

bool is_return(uint32_t op, bool thumb) {
  return thumb ? op == 0x4770 : op == 0xe12fff1e || op == 0xe1a0f00e;  // BX LR; MOV PC, LR
}

// The ARM instruction that does what a Thumb one does, for the delay loop's evaluation: the
// immediate and register forms of ADD, SUB, CMP, the word and byte loads and stores by an
// immediate offset, from SP and from the PC, and the branches (their offsets left out). 0
// (a conditional no-op, which the evaluation refuses) for the rest.
uint32_t thumb_as_arm(uint32_t op) {
  constexpr uint32_t kAdd = 4, kSub = 2, kCmp = 10;
  auto data = [](uint32_t opcode, uint32_t rn, uint32_t rd, bool immediate, uint32_t operand) {
    return 0xe0100000u | (immediate ? 1u << 25 : 0) | opcode << 21 | rn << 16 | rd << 12 | operand;
  };
  auto transfer = [](bool load, bool byte, uint32_t rn, uint32_t rd, uint32_t offset) {
    return 0xe5800000u | (byte ? 1u << 22 : 0) | (load ? 1u << 20 : 0) | rn << 16 | rd << 12 | offset;
  };
  const uint32_t low = op & 7, mid = (op >> 3) & 7, high = (op >> 8) & 7;
  if ((op & 0xf800) == 0x1800)  // ADD/SUB Rd, Rs, Rn or #imm3
    return data(op & 0x0200 ? kSub : kAdd, mid, low, op & 0x0400, (op >> 6) & 7);
  if ((op & 0xe000) == 0x2000) {  // MOV/CMP/ADD/SUB Rd, #imm8 (MOV sets flags: refused)
    static constexpr uint32_t kOpcodes[4] = {0, kCmp, kAdd, kSub};
    const uint32_t which = (op >> 11) & 3;
    return which == 0 ? 0 : data(kOpcodes[which], high, high, true, op & 0xff);
  }
  if ((op & 0xffc0) == 0x4280) return data(kCmp, low, 0, false, mid);  // CMP Rd, Rs
  if ((op & 0xf800) == 0x4800) return transfer(true, false, 15, high, (op & 0xff) * 4);
  if ((op & 0xe000) == 0x6000) {
    const bool byte = op & 0x1000;
    return transfer(op & 0x0800, byte, mid, low, ((op >> 6) & 0x1f) * (byte ? 1 : 4));
  }
  if ((op & 0xf000) == 0x9000) return transfer(op & 0x0800, false, 13, high, (op & 0xff) * 4);
  if ((op & 0xf000) == 0xd000 && ((op >> 8) & 0xf) < 0xe) return ((op >> 8) & 0xf) << 28 | 0x0a000000;
  if ((op & 0xf800) == 0xe000) return 0xea000000;
  return 0;
}

// Whether a branch among the next instructions goes back to the PC or before it, not far; or,
// where a return comes first, whether the caller's code at `link` (the LR, in the same state)
// does: a loop that calls a leaf function may be probed from inside it.
bool loop_ahead(const SystemBus& bus, uint32_t pc, bool thumb, std::optional<uint32_t> link) {
  const uint32_t size = thumb ? 2 : 4;
  for (int i = 0; i < kMaxBody; ++i) {
    const uint32_t at = pc + size * static_cast<uint32_t>(i);
    uint32_t op = 0;
    if (!bus.peek(at, thumb ? Width::Half : Width::Word, op)) return false;
    if (is_return(op, thumb))
      return link && (*link & 1) == (thumb ? 1u : 0u) &&
             loop_ahead(bus, *link & ~1u, thumb, std::nullopt);
    uint32_t target;
    if (thumb) {
      if ((op & 0xf000) == 0xd000 && ((op >> 8) & 0xf) < 0xe)
        target = at + 4 + static_cast<uint32_t>(sign_extend(op & 0xff, 8) * 2);
      else if ((op & 0xf800) == 0xe000)
        target = at + 4 + static_cast<uint32_t>(sign_extend(op & 0x7ff, 11) * 2);
      else
        continue;
    } else {
      if ((op & 0x0f000000) != 0x0a000000 || (op >> 28) == 0xf) continue;
      target = at + 8 + static_cast<uint32_t>(sign_extend(op & 0xffffff, 24) * 4);
    }
    if (target <= pc && pc - target <= kMaxBack) return true;
  }
  return false;
}

bool interrupt_ready(const cpu::Arm7tdmi& cpu) {
  return (cpu.irq_line() && !(cpu.cpsr() & cpu::psr::I)) || (cpu.fiq_line() && !(cpu.cpsr() & cpu::psr::F));
}

struct Registers {
  std::array<uint32_t, 17> value{};  // r0..r15, then the CPSR
  explicit Registers(const cpu::Arm7tdmi& cpu) {
    for (int r = 0; r < 16; ++r) value[r] = cpu.reg(r);
    value[16] = cpu.cpsr();
  }
  bool operator==(const Registers&) const = default;
};

// 1 / d modulo 2^32, for odd d (Newton's iteration doubles the correct bits each step).
uint32_t inverse(uint32_t d) {
  uint32_t x = d;
  for (int i = 0; i < 5; ++i) x *= 2 - d * x;
  return x;
}

}  // namespace

struct FastForward::Iteration : IoObserver {
  struct Step {
    uint32_t pc, op;
    Kind kind;
    uint32_t loaded;  // the destination register after a load
  };
  struct Read {
    uint64_t cycle;  // the core's count before the reading instruction
    Time steady;     // the value holds until then
  };
  explicit Iteration(Machine& m) : machine(m), before(m.cpu()) {}

  void on_device_access(const Device& device, uint32_t, uint32_t offset, Width width, bool write,
                        uint32_t) override {
    ++device_accesses;
    const Time steady = write ? 0 : device.read_steady_until(offset, width);
    if (steady <= machine.now()) {
      side_effects = true;
    } else if (steady != kNever && read_count < kMaxBody) {
      reads[read_count++] = {machine.cpu().cycles(), steady};
    } else if (steady != kNever) {
      side_effects = true;
    }
  }
  void on_unmapped_access(uint32_t, Width, cpu::Access) override {}  // reads 0, always

  Machine& machine;
  Registers before;
  std::array<Step, kMaxBody> steps;  // the first `count`
  // The same, as the core executed them; zeroed, since a proven loop's state saves all of them.
  std::array<ExecutedStep, kMaxBody> executed{};
  int count = 0;
  uint64_t cycles = 0;
  bool has_store = false;
  std::array<Read, kMaxBody> reads;  // the first `read_count`
  int read_count = 0;
  int device_accesses = 0;
  bool side_effects = false;
};

bool FastForward::run(uint64_t target) {
  cpu::Arm7tdmi& cpu = machine_.cpu();
  SystemBus& bus = machine_.bus();
  if (machine_.tracer() || cpu.has_breakpoints() || bus.observer() || bus.watchpoint_count()) return false;
  const uint32_t head = cpu.reg(15);
  const bool thumb = cpu.thumb();
  if (proven_ && proven_->head == head && proven_->thumb == thumb) {
    const Proven loop = *proven_;
    proven_.reset();
    const uint64_t before = cpu.cycles();
    if (reprove(loop, target)) return true;
    if (cpu.cycles() != before) return false;
  }
  if (!loop_ahead(bus, head, thumb, cpu.reg(14))) return false;
  // A loop entered from outside may need one iteration to settle its registers.
  for (int round = 0; round < 2; ++round) {
    Iteration it(machine_);
    bus.set_observer(&it);
    const bool complete = iterate(head, thumb, target, it);
    bus.set_observer(nullptr);
    if (!complete || it.side_effects) return false;
    if (it.has_store) return skip_counter(it, target);
    if (Registers(cpu) == it.before) {
      if (!skip_stationary(it, target)) return false;
      proven_ = Proven{head, thumb, it.cycles, static_cast<uint64_t>(it.count), it.executed};
      return true;
    }
  }
  return false;
}

// A loop proven stationary before, back at its head after a skip that ended where one of its
// reads changes (or at an event): the core executes its next iteration at full speed, watched,
// which proves the loop again when it took the same cycles and instructions, stored nothing,
// read nothing with a side effect and left every register and the CPSR as they were. The skip
// ends a little before the change, so the first iteration may still read the old value: a
// second one is then tried. Executing is what a run without the fast-forward does, so a loop
// that has changed its course costs no more than running it.
bool FastForward::reprove(const Proven& loop, uint64_t target) {
  cpu::Arm7tdmi& cpu = machine_.cpu();
  SystemBus& bus = machine_.bus();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t start = cpu.cycles(), instructions = cpu.instructions(), stores = cpu.stores();
    if (interrupt_ready(cpu) || machine_.stop_requested() || target <= start) return false;
    const Time next_event = machine_.scheduler().next_time();
    Iteration it(machine_);
    bus.set_observer(&it);
    cpu.run(std::min(loop.cycles, target - start));
    bus.set_observer(nullptr);
    const bool same_course = cpu.stop_reason() == cpu::StopReason::Budget && cpu.reg(15) == loop.head &&
                             cpu.thumb() == loop.thumb && cpu.cycles() - start == loop.cycles &&
                             cpu.instructions() - instructions == loop.instructions &&
                             machine_.scheduler().next_time() == next_event;
    if (!same_course) return false;
    if (it.side_effects || cpu.stores() != stores || !(Registers(cpu) == it.before)) continue;
    it.cycles = loop.cycles;
    it.count = static_cast<int>(loop.instructions);
    it.executed = loop.executed;
    if (skip_stationary(it, target)) {
      proven_ = loop;
      return true;
    }
  }
  return false;
}

// Executes one iteration from `head` back to it. False when it cannot be one: an instruction
// the probe does not take, too long, another state, or the run's end, an interrupt or a stop
// reached on the way (the machine then carries on as if nothing had been probed).
bool FastForward::iterate(uint32_t head, bool thumb, uint64_t target, Iteration& it) {
  cpu::Arm7tdmi& cpu = machine_.cpu();
  const uint64_t start = cpu.cycles();
  // An access that schedules an event, changes the clock or holds it moves the run's end: the
  // machine must see it at once, as it would have after that instruction.
  const Time next_event = machine_.scheduler().next_time();
  const uint64_t mclk = machine_.mclk_hz();
  for (;;) {
    if (it.count == kMaxBody || cpu.cycles() >= target || interrupt_ready(cpu) ||
        machine_.stop_requested() || cpu.thumb() != thumb ||
        machine_.scheduler().next_time() != next_event || machine_.mclk_hz() != mclk ||
        machine_.mclk_held())
      return false;
    const uint32_t pc = cpu.reg(15);
    uint32_t op = 0;
    if (!machine_.bus().peek(pc, thumb ? Width::Half : Width::Word, op)) return false;
    const Kind kind = thumb ? classify_thumb(op) : classify_arm(op);
    if (kind == Kind::Other) return false;
    const uint64_t before = cpu.cycles();
    cpu.step();
    it.executed[it.count] = {pc, static_cast<uint32_t>(cpu.cycles() - before), thumb};
    // Thumb steps are kept as the ARM instructions that do the same (the delay loop's
    // evaluation reads ARM only).
    const uint32_t as_arm = thumb ? thumb_as_arm(op) : op;
    it.steps[it.count++] = {pc, as_arm, kind, kind == Kind::Load ? cpu.reg(rd_of(as_arm)) : 0};
    it.has_store |= kind == Kind::Store;
    if (cpu.reg(15) == head) break;
  }
  it.cycles = cpu.cycles() - start;
  return it.cycles != 0;
}

// The iteration changed nothing: the next ones repeat it while what they read holds.
bool FastForward::skip_stationary(const Iteration& it, uint64_t target) {
  cpu::Arm7tdmi& cpu = machine_.cpu();
  const uint64_t now = cpu.cycles();
  if (target <= now + 1) return false;
  // Iterations 1..k end before the boundary at which the run stops for the next event...
  uint64_t k = (target - 1 - now) / it.cycles;
  // ... and read what this one read: a read at cycle c + j * cycles sees the same value while
  // its time is before the value's change (two cycles short of it, whatever the rounding).
  for (int i = 0; i < it.read_count; ++i) {
    const uint64_t limit = machine_.cycles_at(it.reads[i].steady);
    if (limit < it.reads[i].cycle + 2) return false;
    k = std::min(k, (limit - 2 - it.reads[i].cycle) / it.cycles);
  }
  if (k == 0) return false;
  machine_.report_skip({it.executed.data(), static_cast<size_t>(it.count)}, k);
  apply(k * it.cycles, k * static_cast<uint64_t>(it.count));
  return true;
}

// A delay loop: one word of memory, stepped by an odd constant each iteration, tested for
// equality. Evaluated over the iteration's path with values that are either constants or
// that word plus a constant.
bool FastForward::skip_counter(const Iteration& it, uint64_t target) {
  if (it.device_accesses) return false;
  const bool thumb = it.before.value[16] & cpu::psr::T;
  struct Value {
    bool counter;  // the word at the iteration's start plus `v`; else the constant `v`
    uint32_t v;
  };
  // The word's address is that of the store, which may come after a load of it: the first
  // pass finds it, the second evaluates knowing it from the start.
  uint32_t address = 0;
  bool address_known = false;
  std::array<Value, 16> regs{};
  std::array<bool, 16> written{}, live_in{};
  std::array<uint32_t, kMaxBody> tests{};
  int test_count = 0;
  Value stored{true, 0};
  for (int pass = 0; pass < 2; ++pass) {
    const bool found = address_known;
    if (pass == 1 && !found) return false;
    regs = {};
    written = {};
    live_in = {};
    test_count = 0;
    stored = {true, 0};
    for (int r = 0; r < 16; ++r) regs[r] = {false, it.before.value[r]};
    enum class Flags { Entry, Known, Counter } flags = Flags::Entry;
    uint32_t zero_offset = 0;  // Counter: Z is set when word + zero_offset == 0

    for (int i = 0; i < it.count; ++i) {
      const auto& step = it.steps[i];
      const uint32_t op = step.op;
      auto read = [&](uint32_t r) -> Value {
        if (r == 15) return {false, thumb ? (step.pc + 4) & ~3u : step.pc + 8};
        if (!written[r]) live_in[r] = true;
        return regs[r];
      };
      auto write = [&](uint32_t r, Value v) {
        regs[r] = v;
        written[r] = true;
      };
      const uint32_t cond = op >> 28;
      if ((op & 0x0e000000) == 0x0a000000) {  // B (BL leaves the loop's frame: not here)
        if (op & (1u << 24)) return false;
        if (cond == kAlways) continue;
        if (flags == Flags::Entry) return false;
        if (flags == Flags::Counter) {
          if (cond > 1) return false;  // EQ and NE only
          tests[test_count++] = zero_offset;
        }
        continue;
      }
      if (cond != kAlways) return false;
      if (step.kind == Kind::Load || step.kind == Kind::Store) {
        if ((op & 0x0c000000) != 0x04000000 || (op & (1u << 25))) return false;  // immediate offset only
        const Value base = read(rn_of(op));
        if (base.counter) return false;
        const uint32_t offset = op & 0xfff;
        const uint32_t at = (op & (1u << 23)) ? base.v + offset : base.v - offset;
        const bool byte = op & (1u << 22);
        if (step.kind == Kind::Store) {
          if (address_known && at != address) return false;
          if (pass == 0 && !found) {
            address = at;
            address_known = true;
          }
          stored = read(rd_of(op));
          continue;
        }
        // A load of the word itself, or of a constant elsewhere.
        const bool overlaps = address_known && at + (byte ? 1 : 4) > address && at < address + 4;
        if (overlaps) {
          if (byte || at != address) return false;
          write(rd_of(op), stored);
        } else {
          write(rd_of(op), {false, step.loaded});
        }
        continue;
      }
      // Data processing.
      const uint32_t opcode = (op >> 21) & 0xf;
      const bool s = op & (1u << 20);
      Value operand;
      if (op & (1u << 25)) {
        const uint32_t rotate = ((op >> 8) & 0xf) * 2;
        const uint32_t imm = op & 0xff;
        operand = {false, rotate ? (imm >> rotate) | (imm << (32 - rotate)) : imm};
      } else {
        if (op & 0xff0) return false;  // shifted register
        operand = read(op & 0xf);
      }
      const Value rn = opcode == 13 ? Value{false, 0} : read(rn_of(op));  // MOV has no Rn
      Value result;
      bool arithmetic = true;
      switch (opcode) {
        case 2: case 10:  // SUB, CMP
          if (operand.counter) return false;
          result = {rn.counter, rn.v - operand.v};
          break;
        case 4: case 11:  // ADD, CMN
          if (rn.counter && operand.counter) return false;
          result = {rn.counter || operand.counter, rn.v + operand.v};
          break;
        case 13:  // MOV
          if (s) return false;
          result = operand;
          arithmetic = false;
          break;
        default:
          return false;
      }
      if (s && arithmetic) {
        if (result.counter) {
          flags = Flags::Counter;
          zero_offset = result.v;
        } else {
          flags = Flags::Known;  // from constants: the same in every iteration
        }
      }
      if (opcode != 10 && opcode != 11) write(rd_of(op), result);
    }
  }
  // Registers read before being written keep their values; the word changes by an odd step.
  for (int r = 0; r < 15; ++r)
    if (live_in[r] && (regs[r].counter || regs[r].v != it.before.value[r])) return false;
  if (!address_known || !stored.counter || !(stored.v & 1) || test_count == 0) return false;
  const uint32_t step = stored.v;
  uint32_t word = 0;
  if (!machine_.bus().read_memory(address, &word, 4)) return false;
  const uint32_t start = word - step;  // the word when the probed iteration began
  // Iteration j (the probed one is 0) meets a test when start + j * step + offset == 0.
  uint64_t leaves = ~uint64_t{0};
  for (int t = 0; t < test_count; ++t) {
    const uint32_t j = (0u - (start + tests[t])) * inverse(step);
    if (j == 0) return false;  // the probed iteration took an exit
    leaves = std::min<uint64_t>(leaves, j);
  }
  // Apply iterations 1..k-1; the core then executes iteration k, on the same path and ending
  // before the next event, which recomputes whatever the applied ones left stale.
  cpu::Arm7tdmi& cpu = machine_.cpu();
  const uint64_t now = cpu.cycles();
  if (target <= now + 1) return false;
  const uint64_t k = std::min(leaves - 1, (target - 1 - now) / it.cycles);
  if (k < 2) return false;
  const uint64_t applied = k - 1;
  const uint32_t after = word + static_cast<uint32_t>(applied) * step;
  if (!machine_.bus().poke_memory(address, &after, 4)) return false;
  machine_.report_skip({it.executed.data(), static_cast<size_t>(it.count)}, applied);
  apply(applied * it.cycles, applied * static_cast<uint64_t>(it.count));
  return true;
}

void FastForward::apply(uint64_t cycles, uint64_t instructions) {
  const Time from = machine_.now();
  machine_.cpu().advance(cycles, instructions);
  skipped_cycles_ += cycles;
  if (skip_listener_) skip_listener_(from, machine_.now());
}

void FastForward::save(StateWriter& w) const {
  w.begin_section("ffwd");
  w.u64(skipped_cycles_);
  w.flag(proven_.has_value());
  if (proven_) {
    w.u32(proven_->head);
    w.flag(proven_->thumb);
    w.u64(proven_->cycles);
    w.u64(proven_->instructions);
    for (const ExecutedStep& step : proven_->executed) {
      w.u32(step.pc);
      w.u32(step.cycles);
      w.flag(step.thumb);
    }
  }
  w.end_section();
}

void FastForward::restore(StateReader& r) {
  r.begin_section("ffwd");
  skipped_cycles_ = r.u64();
  proven_.reset();
  if (r.flag()) {
    Proven loop{};
    loop.head = r.u32();
    loop.thumb = r.flag();
    loop.cycles = r.u64();
    loop.instructions = r.u64();
    if (loop.instructions > kMaxBody) r.fail("a proven loop of " + std::to_string(loop.instructions) + " instructions");
    for (ExecutedStep& step : loop.executed) {
      step.pc = r.u32();
      step.cycles = r.u32();
      step.thumb = r.flag();
    }
    proven_ = loop;
  }
  r.end_section();
}

}  // namespace ev40::sim
