/*
 * Steps two cores through the same random instructions and prints a full report when they
 * disagree. Each sequence gets its own seed, loads one start state into both cores, then repeats a
 * cycle: read the state, set the interrupt lines, ask the generator for an instruction, write it
 * into both cores, step, compare. The order matters, because the generator plans from the state
 * just read and a core must hold the instruction before it steps. A sequence adds at most one
 * divergence, since the first one ends it.
 */
#include "lockstep.h"

#include <capstone/capstone.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ev40::difftest {
namespace {

// Depends only on the run's seed and the sequence number, so sequence 500 can be replayed without
// running the 500 before it. The + 1 keeps the second factor from vanishing for sequence 0.
uint64_t sequence_seed(uint64_t seed, uint64_t sequence) {
  Rng mix(seed * 0x100000001b3ull ^ (sequence + 1) * 0x9e3779b97f4a7c15ull);
  return mix.next();
}

// Keeps one Capstone handle per instruction state. A handle that failed to open stays 0 and gives
// empty text, so the run continues without disassembly.
class Disassembler {
 public:
  Disassembler() {
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm_) != CS_ERR_OK) arm_ = 0;
    if (cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb_) != CS_ERR_OK) thumb_ = 0;
  }
  ~Disassembler() {
    if (arm_) cs_close(&arm_);
    if (thumb_) cs_close(&thumb_);
  }
  std::string operator()(const uint8_t* bytes, size_t n, uint32_t address, bool thumb) {
    csh h = thumb ? thumb_ : arm_;
    if (!h) return "";
    cs_insn* insn = nullptr;
    size_t count = cs_disasm(h, bytes, n, address, 1, &insn);
    std::string s = "?";
    // Capstone hands back an array only when it decoded something, so it is freed only here;
    // otherwise the text stays "?".
    if (count) {
      s = std::string(insn[0].mnemonic) + " " + insn[0].op_str;
      cs_free(insn, count);
    }
    return s;
  }

 private:
  csh arm_ = 0, thumb_ = 0;
};

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08" PRIx32, v);
  return b;
}

std::string psr_text(uint32_t v) {
  char b[64];
  std::snprintf(b, sizeof b, "%08" PRIx32 " (%c%c%c%c %c%c%c %s)", v, v & cpsr::N ? 'N' : 'n',
                v & cpsr::Z ? 'Z' : 'z', v & cpsr::C ? 'C' : 'c', v & cpsr::V ? 'V' : 'v',
                v & cpsr::I ? 'I' : 'i', v & cpsr::F ? 'F' : 'f', v & cpsr::T ? 'T' : 't',
                mode_name(v));
  return b;
}

struct Executed {
  Insn insn;
  Insn second;  // the suffix of a Thumb BL pair run as one step
  bool pair = false;
};

class Lockstep {
 public:
  Lockstep(const Options& o, Core& ours, Core& ref, std::ostream& out)
      : o_(o), ours_(ours), ref_(ref), out_(out) {}

  Summary run() {
    uint64_t first = o_.sequence >= 0 ? static_cast<uint64_t>(o_.sequence) : 0;
    // The count is tested here and inside run_sequence, so the last sequence may be cut short. A
    // BL pair counts as two and can overshoot it by one.
    for (uint64_t seq = first; summary_.instructions < o_.count; ++seq) {
      run_sequence(seq);
      ++summary_.sequences;
      if (summary_.divergences >= o_.max_divergences || o_.sequence >= 0) break;
    }
    if (o_.stats) {
      out_ << "forms executed:\n";
      for (auto& [name, n] : stats_) out_ << "  " << n << "\t" << name << "\n";
    }
    return summary_;
  }

 private:
  // Call only after placeable() has accepted the instruction, as host() gives nullptr outside the
  // windows. The low bytes of the word are copied, which is the halfword for Thumb on a
  // little-endian host.
  void place(const Insn& i) {
    for (Core* c : {&ours_, &ref_}) {
      std::memcpy(c->host(i.address), &i.word, i.size());
      c->code_written(i.address, i.size());
      for (int k = 0; k < i.npokes; ++k) {
        const Poke& p = i.pokes[k];
        std::memcpy(c->host(p.address), &p.value, 4);
        // Unsigned wrap makes this one test cover both sides of the data window: 0x8000 - 0x100000
        // becomes 0xfff08000, which is not below 0x2000, so the core is told that code changed.
        if (p.address - kDataBase >= kDataSize) c->code_written(p.address, 4);
      }
    }
  }

  // A fence right after the instruction about to run, in both cores: Unicorn then translates
  // just that one instruction (and not the stale code after it) each step. The next
  // instruction overwrites it.
  void terminate(uint32_t address, bool thumb) {
    // At the end of a window there is no room for a fence: after an ARM instruction at 0xfffc the
    // next address is 0x10000, and nothing is written.
    if (!executable(address, thumb ? 2 : 4)) return;
    uint32_t word = thumb ? kThumbFence : kArmFence;
    for (Core* c : {&ours_, &ref_}) {
      std::memcpy(c->host(address), &word, thumb ? 2 : 4);
      c->code_written(address, thumb ? 2 : 4);
    }
  }

  // Subtracting the size from the window's end, instead of adding it to the address, avoids
  // overflow near the top of the address space. The last ARM slot in the code window is 0xfffc,
  // the last Thumb slot 0xfffe.
  static bool executable(uint32_t address, uint32_t size) {
    return (address >= kCodeBase && address <= kCodeEnd - size) ||
           (address >= kVectorBase && address <= kVectorBase + kVectorSize - size);
  }

  // Pokes may go into the code or data window but not the vector window, and all four bytes must
  // fit.
  bool placeable(const Insn& i) {
    if (!executable(i.address, i.size())) return false;
    for (int k = 0; k < i.npokes; ++k) {
      uint32_t a = i.pokes[k].address;
      bool code = a >= kCodeBase && a <= kCodeEnd - 4;
      bool data = a >= kDataBase && a <= kDataEnd - 4;
      if (!code && !data) return false;
    }
    return true;
  }

  // The interrupt lines: each is raised now and then at an instruction boundary and held for
  // a while, or until its interrupt is taken (the source is served).
  void drive_lines(Rng& rng) {
    // The count drops before the line level is worked out, so a draw of 1 raises the line for
    // exactly one boundary. An idle line has a 4 in 1000 chance per boundary, and the two lines
    // are independent.
    for (int k = 0; k < 2; ++k) {
      if (line_steps_[k] > 0) {
        --line_steps_[k];
      } else if (rng.below(1000) < 4) {
        line_steps_[k] = rng.range(1, 40);
      }
    }
    irq_ = line_steps_[0] > 0;
    fiq_ = line_steps_[1] > 0;
    for (Core* c : {&ours_, &ref_}) c->set_interrupt_lines(irq_, fiq_);
  }
  // Must agree with what the cores' step() does with the same lines and masks: when it is true, no
  // instruction is generated, because none would run.
  bool interrupt_ready(const CpuState& s) const {
    return (irq_ && !(s.cpsr & cpsr::I)) || (fiq_ && !(s.cpsr & cpsr::F));
  }
  // An exception entry shows as r15 at its vector (nothing else branches there).
  void note_exception(const CpuState& after, uint32_t& taken) {
    if (after.r[15] >= 0x20 || after.r[15] % 4) return;
    // For example, r15 = 0x18 gives kind 6, the IRQ slot of Summary::entries. The bit in taken
    // lets the sequence be counted once however many times it enters that vector.
    unsigned kind = after.r[15] / 4;
    taken |= 1u << kind;
    ++summary_.entries[kind];
    // A line left high would request the same interrupt again as soon as the handler unmasked it.
    if (after.r[15] == kIrqVector) line_steps_[0] = 0;
    if (after.r[15] == kFiqVector) line_steps_[1] = 0;
  }

  void run_sequence(uint64_t seq) {
    Generator gen(sequence_seed(o_.seed, seq), o_.states);
    FullState start = gen.start_state();
    std::vector<uint8_t> data(kDataSize);
    gen.fill_data(data.data(), data.size());
    // The lines draw from their own stream, so interrupt timing uses up none of the generator's
    // random numbers.
    Rng lines(sequence_seed(o_.seed ^ 0x6c696e6573ull, seq));
    line_steps_[0] = line_steps_[1] = 0;
    uint32_t taken = 0;
    // Both cores start with identical memory and registers; the comparison of the code windows at
    // the end relies on this.
    for (Core* c : {&ours_, &ref_}) {
      std::memset(c->vectors(), 0, kVectorSize);
      std::memset(c->code(), 0, kCodeSize);
      std::memcpy(c->data(), data.data(), kDataSize);
      c->new_sequence();
      c->load(start);
    }
    history_.clear();
    for (uint32_t step = 0; step < o_.length && summary_.instructions < o_.count; ++step) {
      // One core's state serves for both, because the previous step's compare found them equal and
      // any ignored CPSR bits were copied across.
      CpuState before = ours_.state();
      drive_lines(lines);
      Executed e;
      if (interrupt_ready(before) || !executable(before.r[15], before.thumb() ? 2 : 4)) {
        // An interrupt, or the fetch from where nothing is mapped (a prefetch abort): no
        // instruction runs.
        e.insn.address = before.r[15];
        e.insn.thumb = before.thumb();
        e.insn.form = interrupt_ready(before) ? "interrupt" : "prefetch abort";
        ++stats_[e.insn.form];
        if (o_.trace) print_executed(e, "");
        std::string err_ours, err_ref;
        bool ok = ours_.step(err_ours), ok_ref = ref_.step(err_ref);
        CpuState a = ours_.state(), b = ref_.state();
        // No CPSR bits are ignored here, since no instruction ran that could leave them
        // unpredictable. Such a step uses up the sequence's length but not the instruction count.
        std::string what = differences(a, b, 0);
        if (!ok || !ok_ref || !what.empty()) {
          report(seq, step, e, before, a, b, err_ours, err_ref, what);
          return;
        }
        note_exception(a, taken);
        history_.push_back(e);
        if (history_.size() > 8) history_.erase(history_.begin());
        if (!same_banks(seq, step)) return;
        continue;
      }
      e.insn = gen.next(before);
      // A prefix in the last halfword of a 1 KiB block, such as 0x83fe, has its suffix in the next
      // block at 0x8400. It is then stepped alone, not as a pair.
      e.pair = e.insn.bl_prefix() && (e.insn.address & 0x3ff) != 0x3fe;
      if (e.pair) e.second = gen.follow();
      // The cores fetch from their own r15, so an instruction placed elsewhere would not be the
      // one that runs. This check must precede place(), which writes without checking.
      if (!placeable(e.insn) || e.insn.address != before.r[15] ||
          (e.pair && !placeable(e.second))) {
        report(seq, step, e, before, before, before, "", "",
               "generator placed an instruction or a poke outside the windows");
        return;
      }
      place(e.insn);
      if (e.pair) place(e.second);
      const Insn& last = e.pair ? e.second : e.insn;
      // The fence goes after the last half of a pair; between the halves it would replace the
      // suffix.
      terminate(last.address + last.size(), last.thumb);
      ++stats_[e.insn.form];
      if (e.pair) ++stats_[e.second.form];
      if (o_.trace) print_executed(e, "");

      std::string err_ours, err_ref;
      bool ok = ours_.step(err_ours);
      // Our core needs two steps for the pair that the reference runs in one. The lines do not
      // change between them, and the prefix leaves the interrupt masks alone, so no interrupt can
      // split the pair.
      if (ok && e.pair) ok = ours_.step(err_ours);
      bool ok_ref = ref_.step(err_ref);
      summary_.instructions += e.pair ? 2 : 1;

      CpuState a = ours_.state(), b = ref_.state();
      uint32_t ignore = e.insn.unpredictable | (e.pair ? e.second.unpredictable : 0);
      std::string what = differences(a, b, ignore);
      if (!ok || !ok_ref || !what.empty()) {
        report(seq, step, e, before, a, b, err_ours, err_ref, what);
        return;
      }
      // Without this, a flag that was allowed to differ, say C, could send the next conditional
      // instruction down different paths and show up as a false divergence.
      if (ignore) ref_.set_cpsr_bits(ignore, a.cpsr);
      note_exception(a, taken);
      history_.push_back(e);
      if (history_.size() > 8) history_.erase(history_.begin());
      if (a.mode() != before.mode() && !same_banks(seq, step)) return;
    }
    // Reached only by sequences that ran without a divergence in their steps; entries, in
    // contrast, are counted as they happen.
    for (unsigned kind = 0; kind < 8; ++kind)
      if (taken & (1u << kind)) ++summary_.sequences_taking[kind];
    // Every bank, and both code windows, at the end of the sequence.
    bool code_same = std::memcmp(ours_.code(), ref_.code(), kCodeSize) == 0 &&
                     std::memcmp(ours_.vectors(), ref_.vectors(), kVectorSize) == 0;
    // same_banks() reports a register difference itself, so the code windows are blamed only when
    // the registers agree.
    if (same_banks(seq, o_.length) && !code_same) {
      ++summary_.divergences;
      out_ << "DIVERGENCE at the end of sequence " << seq << " (seed " << o_.seed
           << "): code window differs\n";
    }
  }

  // Every register of every mode: after each change of mode (where a bank that the step
  // compare no longer sees was last written) and at the end of the sequence.
  bool same_banks(uint64_t seq, uint32_t step) {
    FullState fa = ours_.save(), fb = ref_.save();
    if (fa == fb) return true;
    ++summary_.divergences;
    out_ << "DIVERGENCE " << summary_.divergences << ": banked registers differ in sequence "
         << seq << " after step " << step << " (seed " << o_.seed << ")\n";
    print_full(fa, fb);
    if (!history_.empty()) {
      out_ << "  before it:\n";
      for (const Executed& h : history_) print_executed(h, "  ");
    }
    return false;
  }

  // Returns the names of what differs, each with a leading space, or an empty string when the
  // cores agree. SPSRs are compared only in the same mode, as those of two modes are different
  // registers.
  std::string differences(const CpuState& a, const CpuState& b, uint32_t ignore) {
    std::string s;
    for (int r = 0; r < 16; ++r)
      if (a.r[r] != b.r[r]) s += " r" + std::to_string(r);
    if ((a.cpsr ^ b.cpsr) & ~ignore) s += " cpsr";
    if (mode_has_spsr(a.cpsr) && a.mode() == b.mode() && a.spsr != b.spsr) s += " spsr";
    if (std::memcmp(ours_.data(), ref_.data(), kDataSize) != 0) s += " memory";
    return s;
  }

  void print_insn(const Insn& i, const char* label) {
    uint8_t bytes[4];
    std::memcpy(bytes, &i.word, 4);
    char b[96];
    std::snprintf(b, sizeof b, "  %s %s 0x%08" PRIx32 ": %0*" PRIx32 "  ", label,
                  i.thumb ? "Thumb" : "ARM  ", i.address, i.thumb ? 4 : 8, i.word);
    out_ << b << disasm_(bytes, i.size(), i.address, i.thumb) << "   [" << i.form << "]\n";
  }

  void print_executed(const Executed& e, const char* label) {
    if (e.pair) {
      // Both halves as one instruction, as Unicorn ran them.
      uint8_t bytes[4];
      // The prefix comes first, at the lower address, so that Capstone sees the four bytes as they
      // lie in memory and decodes one BL.
      uint16_t h[2] = {static_cast<uint16_t>(e.insn.word), static_cast<uint16_t>(e.second.word)};
      std::memcpy(bytes, h, 4);
      char b[96];
      std::snprintf(b, sizeof b, "  %s Thumb 0x%08" PRIx32 ": %04" PRIx32 " %04" PRIx32 "  ",
                    label, e.insn.address, e.insn.word, e.second.word);
      out_ << b << disasm_(bytes, 4, e.insn.address, true) << "   [thumb bl pair]\n";
    } else {
      print_insn(e.insn, label);
    }
  }

  // Register values come from the arguments, but memory is read from the cores as they stand, so
  // this must run before either core steps again. The failing step is not yet in history_ and is
  // printed separately.
  void report(uint64_t seq, uint32_t step, const Executed& e, const CpuState& before,
              const CpuState& a, const CpuState& b, const std::string& err_ours,
              const std::string& err_ref, const std::string& what) {
    ++summary_.divergences;
    const char* state = o_.states == States::Arm ? "arm" : o_.states == States::Thumb ? "thumb" : "both";
    out_ << "DIVERGENCE " << summary_.divergences << ": sequence " << seq << ", step " << step
         << " (replay: ev40_difftest --seed " << o_.seed << " --state " << state
         << " --sequence " << seq << ")\n";
    print_executed(e, "instruction");
    for (int k = 0; k < e.insn.npokes; ++k)
      out_ << "    poked " << hex(e.insn.pokes[k].value) << " at " << hex(e.insn.pokes[k].address)
           << "\n";
    out_ << "  differs:" << what << "\n";
    if (!err_ours.empty()) out_ << "  " << ours_.name() << " failed: " << err_ours << "\n";
    if (!err_ref.empty()) out_ << "  " << ref_.name() << " failed: " << err_ref << "\n";
    out_ << "  state before:\n";
    for (int r = 0; r < 16; r += 4) {
      char b[96];
      std::snprintf(b, sizeof b, "    r%-2d %08" PRIx32 "  r%-2d %08" PRIx32 "  r%-2d %08" PRIx32
                    "  r%-2d %08" PRIx32 "\n",
                    r, before.r[r], r + 1, before.r[r + 1], r + 2, before.r[r + 2], r + 3,
                    before.r[r + 3]);
      out_ << b;
    }
    out_ << "    cpsr " << psr_text(before.cpsr);
    if (mode_has_spsr(before.cpsr)) out_ << "  spsr " << psr_text(before.spsr);
    out_ << "\n  after:        " << ours_.name() << "      " << ref_.name() << "\n";
    for (int r = 0; r < 16; ++r) {
      char line[96];
      std::snprintf(line, sizeof line, "    r%-2d      %08" PRIx32 "  %08" PRIx32 "%s\n", r,
                    a.r[r], b.r[r], a.r[r] != b.r[r] ? "   <--" : "");
      out_ << line;
    }
    out_ << "    cpsr     " << psr_text(a.cpsr) << "\n             " << psr_text(b.cpsr)
         << (a.cpsr != b.cpsr ? "   <--" : "") << "\n";
    if (mode_has_spsr(a.cpsr) || mode_has_spsr(b.cpsr))
      out_ << "    spsr     " << hex(a.spsr) << "  " << hex(b.spsr)
           << (a.spsr != b.spsr ? "   <--" : "") << "\n";
    const uint8_t* ma = ours_.data();
    const uint8_t* mb = ref_.data();
    int shown = 0;
    // Lists at most eight differing words, so that one bad block transfer cannot flood the report.
    for (uint32_t i = 0; i < kDataSize && shown < 8; i += 4) {
      uint32_t x, y;
      std::memcpy(&x, ma + i, 4);
      std::memcpy(&y, mb + i, 4);
      if (x != y) {
        char line[96];
        std::snprintf(line, sizeof line, "    [%08" PRIx32 "] %08" PRIx32 "  %08" PRIx32 "   <--\n",
                      kDataBase + i, x, y);
        out_ << line;
        ++shown;
      }
    }
    if (!history_.empty()) {
      out_ << "  before it:\n";
      for (const Executed& h : history_) print_executed(h, "  ");
    }
  }

  void print_full(const FullState& a, const FullState& b) {
    auto row = [&](const char* name, uint32_t x, uint32_t y) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "    %-10s %08" PRIx32 "  %08" PRIx32 "%s\n", name, x, y,
                    x != y ? "   <--" : "");
      out_ << buf;
    };
    row("cpsr", a.cpsr, b.cpsr);
    row("pc", a.pc, b.pc);
    static constexpr const char* kHi[] = {"r8", "r9", "r10", "r11", "r12", "r13", "r14"};
    char name[16];
    for (int i = 0; i < 8; ++i) {
      std::snprintf(name, sizeof name, "r%d", i);
      row(name, a.low[i], b.low[i]);
    }
    for (int i = 0; i < 7; ++i) {
      std::snprintf(name, sizeof name, "%s_usr", kHi[i]);
      row(name, a.usr_hi[i], b.usr_hi[i]);
    }
    for (int i = 0; i < 7; ++i) {
      std::snprintf(name, sizeof name, "%s_fiq", kHi[i]);
      row(name, a.fiq_hi[i], b.fiq_hi[i]);
    }
    // FIQ is left out because its r13 and r14 were printed from fiq_hi above; only its SPSR
    // remains for the last row.
    static constexpr uint32_t kBanked[] = {kIrq, kSvc, kAbt, kUnd};
    for (uint32_t m : kBanked) {
      int k = bank_index(m);
      row((std::string("r13_") + mode_name(m)).c_str(), a.bank[k][0], b.bank[k][0]);
      row((std::string("r14_") + mode_name(m)).c_str(), a.bank[k][1], b.bank[k][1]);
      row((std::string("spsr_") + mode_name(m)).c_str(), a.spsr[spsr_index(m)], b.spsr[spsr_index(m)]);
    }
    row("spsr_fiq", a.spsr[spsr_index(kFiq)], b.spsr[spsr_index(kFiq)]);
  }

  const Options& o_;
  Core& ours_;
  Core& ref_;
  std::ostream& out_;
  Summary summary_;
  // The last eight steps that passed the step compare, oldest first, printed as context for a
  // divergence.
  std::vector<Executed> history_;
  uint32_t line_steps_[2] = {};  // IRQ, FIQ: steps the line stays raised (0: low)
  bool irq_ = false, fiq_ = false;  // the lines at this boundary
  std::map<std::string, uint64_t> stats_;
  Disassembler disasm_;
};

}  // namespace

Summary run_lockstep(const Options& options, Core& ours, Core& reference, std::ostream& out) {
  return Lockstep(options, ours, reference, out).run();
}

}  // namespace ev40::difftest
