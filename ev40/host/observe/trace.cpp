/*
 * Writes a readable trace of a running machine to a stdio stream: instructions, exception entries,
 * interrupt line changes and device accesses, narrowed by a time window and filters. The machine,
 * its bus and the interrupt controller call into the trace as things happen. An instruction's line
 * shows the registers it changed, which are known only at the next instruction or exception, so
 * the line is held until then. Lines that arise meanwhile wait behind it, which keeps the output
 * in order. TraceFile supplies a stdio stream whose bytes go to an output file that takes effect
 * on commit.
 */
#include "host/observe/trace.h"

#include <capstone/capstone.h>

#include <fnmatch.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <tuple>

namespace ev40::host {

namespace {

constexpr uint32_t kIntpnd = 0x01e00004;
constexpr uint32_t kIntmsk = 0x01e0000c;

const char* exception_name(cpu::Exception e) {
  switch (e) {
    case cpu::Exception::Reset: return "reset";
    case cpu::Exception::Undefined: return "undefined instruction";
    case cpu::Exception::Swi: return "software interrupt";
    case cpu::Exception::PrefetchAbort: return "prefetch abort";
    case cpu::Exception::DataAbort: return "data abort";
    case cpu::Exception::Irq: return "IRQ";
    case cpu::Exception::Fiq: return "FIQ";
  }
  return "?";
}

const char* width_name(cpu::Width w) {
  return w == cpu::Width::Byte ? "b" : (w == cpu::Width::Half ? "h" : "w");
}

// A stdio stream's writes into an OutputStream.
ssize_t write_to_stream(void* cookie, const char* bytes, size_t size) {
  return static_cast<files::OutputStream*>(cookie)->write({bytes, size}) ? static_cast<ssize_t>(size) : -1;
}

// With full buffering of this size, many short lines reach write_to_stream in one call.
constexpr size_t kTraceBuffer = 1 << 16;

// How far below the return link the handler's usual return resumes (SUBS PC, LR, #4 after an
// interrupt; #8 after a data abort, to retry the access; MOVS PC, LR after SWI and undefined).
uint32_t resume_offset(cpu::Exception e) {
  switch (e) {
    case cpu::Exception::Irq:
    case cpu::Exception::Fiq:
    case cpu::Exception::PrefetchAbort: return 4;
    case cpu::Exception::DataAbort: return 8;
    default: return 0;
  }
}

// printf at the end of a string (a line of the trace: its pieces are short).
[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* pattern, ...) {
  // vsnprintf returns the length it wanted, or a negative value on failure; the clamp turns that
  // into what text really holds, 0 to 255 characters. A longer piece is cut, so function names,
  // which have no bound, are added with += instead.
  char text[256];
  va_list args;
  va_start(args, pattern);
  const int size = std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  out.append(text, static_cast<size_t>(std::clamp(size, 0, static_cast<int>(sizeof text) - 1)));
}

// A negated term that matches rejects at once, wherever it stands in the list. Positive terms are
// alternatives: one match is enough, but if there are any, one must match. An empty list, or one
// of negated terms only, lets through whatever was not rejected. With the terms A, B and not C,
// something matching both A and C fails.
template <typename Match>
bool passes(const std::vector<Match>& terms, const auto& matches) {
  bool any_positive = false, matched = false;
  for (const Match& term : terms) {
    if (term.negated) {
      if (matches(term)) return false;
    } else {
      any_positive = true;
      matched = matched || matches(term);
    }
  }
  return !any_positive || matched;
}

// Both ends belong to the range, so one can reach up to 0xffffffff.
bool in_range(const TraceFilter::Range& range, uint32_t address) {
  return address >= range.first && address <= range.last;
}

}  // namespace

// Without finish(), the stream is closed here but nothing is committed. Closing flushes into out_,
// so it has to happen while out_ still exists.
TraceFile::~TraceFile() {
  if (stream_) std::fclose(stream_);
}

bool TraceFile::open(const std::string& path, std::string& why) {
  if (!out_.open(path, why)) return false;
  // The hooks left null include close: fclose then only flushes and releases the stream, and out_
  // stays open for finish() to commit.
  cookie_io_functions_t functions{};
  functions.write = write_to_stream;
  stream_ = fopencookie(&out_, "w", functions);
  if (!stream_) {
    why = "cannot write: no stream for it";
    return false;
  }
  // setvbuf has to come before the first write to the stream.
  std::setvbuf(stream_, nullptr, _IOFBF, kTraceBuffer);
  return true;
}

// Needs a stream from a successful open(). Clearing stream_ keeps the destructor from closing it a
// second time.
bool TraceFile::finish(std::string& why) {
  std::fclose(stream_);  // the last bytes to the file; a failed write shows in commit()
  stream_ = nullptr;
  return out_.commit(why);
}

// Hooks the trace into the machine; the destructor unhooks it and flushes out, so the machine, the
// controller and the stream must outlive it. The stream is not closed here or there.
Trace::Trace(sim::Machine& machine, soc::InterruptController& intc, const TraceChoice& choice, std::FILE* out,
             const Symbols* symbols)
    : machine_(machine), intc_(intc), choice_(choice), out_(out), symbols_(symbols) {
  if (choice_.cpu) {
    csh handle = 0;
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &handle) == CS_ERR_OK) arm_ = handle;
    if (cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &handle) == CS_ERR_OK) thumb_ = handle;
  }
  const auto& functions = choice_.filter.functions;
  const auto name_matches = [](const std::string& name) {
    return [&name](const TraceFilter::Pattern& p) { return fnmatch(p.glob.c_str(), name.c_str(), 0) == 0; };
  };
  // One verdict per function, in the order of functions(), so that code_passes looks it up by
  // index instead of matching globs for each instruction.
  if (symbols_)
    for (const Symbols::Function& f : symbols_->functions()) function_passes_.push_back(passes(functions, name_matches(f.name)));
  // Code outside any function can't match a positive pattern: it is traced when the function
  // filter has only negated patterns, and dropped once there is a positive one.
  no_function_passes_ = passes(functions, [](const TraceFilter::Pattern&) { return false; });  // no name to match
  if (choice_.cpu || choice_.irq) machine_.set_tracer(this);
  // Set whatever was chosen, because unmapped accesses are reported in any case; on_device_access
  // checks choice_.io itself.
  machine_.bus().set_observer(this);
  // The levels at the start, so that on_lines reports only changes from here on.
  irq_line_ = machine_.cpu().irq_line();
  fiq_line_ = machine_.cpu().fiq_line();
  if (choice_.irq) lines_listener_ = intc_.add_lines_listener([this] { on_lines(); });
}

Trace::~Trace() {
  // The last instruction has no successor to complete its line; the registers now are what it
  // left.
  if (held_) finish_instruction(registers_now());
  if (lines_listener_ >= 0) intc_.remove_lines_listener(lines_listener_);
  machine_.set_tracer(nullptr);
  machine_.bus().set_observer(nullptr);
  csh handle = arm_;
  if (handle) cs_close(&handle);
  handle = thumb_;
  if (handle) cs_close(&handle);
  std::fflush(out_);
}

// Each function pattern, negated ones too, must match at least one function, so a mistyped name
// gives an error and not a trace that is silently empty or unfiltered. Address and register terms
// are not checked.
bool Trace::check_filter(const TraceFilter& filter, const Symbols* symbols, std::string& error) {
  for (const TraceFilter::Pattern& p : filter.functions) {
    const bool named = symbols && std::any_of(symbols->functions().begin(), symbols->functions().end(),
                                              [&p](const Symbols::Function& f) {
                                                return fnmatch(p.glob.c_str(), f.name.c_str(), 0) == 0;
                                              });
    if (named) continue;
    error = std::string("--trace-filter fn") + (p.negated ? "!=" : "=") + p.glob + ": " +
            (symbols ? "no function of the image is named so" : "the image has no symbols to name functions by");
    return false;
  }
  return true;
}

// Gives text such as " <main+0x1a> main.c:42", with its own leading space so that callers can
// append it directly. Either part is left out when the symbols lack it.
std::string Trace::where(uint32_t address) const {
  if (!symbols_) return "";
  std::string text;
  if (const Symbols::Function* f = symbols_->function_at(address)) {
    text = " <" + f->name;
    append(text, "+0x%x>", address - f->begin);
  }
  if (const Symbols::LineRange* line = symbols_->line_at(address)) {
    text += ' ';  // appended piece by piece: GCC 12 warns falsely of an overlap in " " + string
    text += std::filesystem::path(symbols_->files()[line->file]).filename().string();
    text += ':';
    text += std::to_string(line->line);
  }
  return text;
}

// Whole seconds, then the rest as nine digits of nanoseconds: 1 s and 5000 ns give "1.000005000 ".
// Anything finer is cut off, not rounded.
void Trace::stamp(std::string& line, sim::Time at) const {
  append(line, "%llu.%09llu ", static_cast<unsigned long long>(at / sim::kSecond),
         static_cast<unsigned long long>((at % sim::kSecond) / sim::kNanosecond));
}

bool Trace::code_passes(uint32_t pc) const {
  if (!passes(choice_.filter.pcs, [pc](const TraceFilter::Range& r) { return in_range(r, pc); })) return false;
  if (choice_.filter.functions.empty()) return true;
  const Symbols::Function* f = symbols_ ? symbols_->function_at(pc) : nullptr;
  // function_at returns a pointer into the vector functions() refers to, so the distance from its
  // start is the index into function_passes_.
  return f ? function_passes_[static_cast<size_t>(f - symbols_->functions().data())] : no_function_passes_;
}

bool Trace::access_passes(const sim::Device& device, uint32_t address, const char* reg) const {
  if (!passes(choice_.filter.addresses, [address](const TraceFilter::Range& r) { return in_range(r, address); }))
    return false;
  if (choice_.filter.registers.empty()) return true;
  const std::string full = std::string(device.name()) + "." + (reg ? reg : "");
  return passes(choice_.filter.registers, [&](const TraceFilter::Pattern& p) {
    // A pattern with a dot is matched against "device.register", one without against the register
    // name alone, on whatever device. Case is ignored. An offset without a register counts as an
    // empty name, which "*" still matches.
    const bool qualified = p.glob.find('.') != std::string::npos;
    return fnmatch(p.glob.c_str(), qualified ? full.c_str() : (reg ? reg : ""), FNM_CASEFOLD) == 0;
  });
}

// While an instruction's line is held, other lines queue in after_held_ and follow it out.
void Trace::write(const std::string& line) {
  if (held_)
    after_held_ += line;
  else
    std::fwrite(line.data(), 1, line.size(), out_);
}

// r15 is left out, since it changes with nearly every instruction.
Trace::Registers Trace::registers_now() const {
  Registers now;
  for (int r = 0; r < 15; ++r) now.r[r] = machine_.cpu().reg(r);
  now.cpsr = machine_.cpu().cpsr();
  return now;
}

// Completes the held line with the registers that differ from before_, then lets out the lines
// queued behind it. It writes to out_ directly: held_ is still true, so write() would only queue
// the text again.
void Trace::finish_instruction(const Registers& after) {
  static constexpr const char* kNames[15] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                             "r8", "r9", "r10", "r11", "r12", "sp", "lr"};
  std::string& line = held_line_;
  // Only the first change gets the semicolon: two changes read " ; r0=0x00000001 r1=0x00000002",
  // and none leaves the line without one.
  const char* separator = " ;";
  for (int r = 0; r < 15; ++r) {
    if (after.r[r] == before_.r[r]) continue;
    append(line, "%s %s=0x%08x", separator, kNames[r], after.r[r]);
    separator = "";
  }
  if (after.cpsr != before_.cpsr) append(line, "%s cpsr=0x%08x", separator, after.cpsr);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fwrite(after_held_.data(), 1, after_held_.size(), out_);
  line.clear();
  after_held_.clear();
  held_ = false;
}

void Trace::on_lines() {
  const bool irq = machine_.cpu().irq_line(), fiq = machine_.cpu().fiq_line();
  const sim::Time at = machine_.change_time();
  for (const auto& [name, now, was] : {std::tuple{"IRQ", irq, irq_line_}, std::tuple{"FIQ", fiq, fiq_line_}}) {
    if (now == was || !in_window(at)) continue;
    std::string line;
    stamp(line, at);
    append(line, "irq: %s line %s\n", name, now ? "asserted" : "released");
    write(line);
  }
  // Remembered even when the change fell outside the window, so that the next call compares with
  // the true previous level.
  irq_line_ = irq;
  fiq_line_ = fiq;
}

void Trace::on_instruction(uint32_t address, uint32_t opcode, bool thumb) {
  // Comes before the checks below: the held instruction needs the registers as they are now, even
  // if the new one is not traced.
  if (held_) finish_instruction(registers_now());
  if (!choice_.cpu) return;
  const sim::Time at = machine_.now();
  if (!in_window(at) || !code_passes(address)) return;
  uint8_t bytes[4];
  size_t size = thumb ? 2 : 4;
  // Little-endian, as the disassembler expects. For a Thumb instruction only the first two bytes
  // count, unless a BL fills in the others.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(opcode >> (8 * i));
  // The top five bits tell the halves of a Thumb BL apart: 0xf7ff masks to 0xf000, a first half,
  // and 0xfffe to 0xf800, a second half. Each half arrives as an instruction of its own.
  const bool bl_prefix = thumb && (opcode & 0xf800) == 0xf000;
  const bool bl_suffix = thumb && (opcode & 0xf800) == 0xf800;
  if (bl_prefix) {
    // Capstone decodes BL as one 32-bit instruction: give it both halves.
    uint32_t second = 0;
    if (machine_.bus().peek(address + 2, cpu::Width::Half, second)) {
      bytes[2] = static_cast<uint8_t>(second);
      bytes[3] = static_cast<uint8_t>(second >> 8);
      size = 4;
    }
  }
  std::string& line = held_line_;
  stamp(line, at);
  // Both forms fill ten columns after the address, so the mnemonics line up.
  if (thumb)
    append(line, "cpu: %08x: %04x      ", address, opcode & 0xffff);
  else
    append(line, "cpu: %08x: %08x  ", address, opcode);
  const csh handle = thumb ? thumb_ : arm_;
  cs_insn* insn = nullptr;
  if (bl_suffix) {
    line += "(second half of bl)";
  } else if (handle && cs_disasm(handle, bytes, size, address, 1, &insn) == 1) {
    line += insn->mnemonic;
    line += ' ';
    line += insn->op_str;
    cs_free(insn, 1);
  } else {
    line += "(not decoded)";
  }
  line += where(address);
  // The state to compare with once the instruction has run. From here write() queues until
  // finish_instruction.
  before_ = registers_now();
  held_ = true;
}

void Trace::on_exception(cpu::Exception exception, uint32_t return_link) {
  const cpu::Arm7tdmi& cpu = machine_.cpu();
  if (held_) {
    // What the instruction left, as its mode saw it before the entry switched banks: the CPSR
    // it left is the new mode's SPSR.
    Registers left;
    left.cpsr = cpu.spsr();
    // Reading the old mode's bank matters for sp and lr: the new mode's own would show up as
    // changes the instruction never made.
    const auto mode = static_cast<cpu::Mode>(left.cpsr & cpu::psr::kModeMask);
    for (int r = 0; r < 15; ++r) left.r[r] = cpu.banked_reg(mode, r);
    finish_instruction(left);
  }
  const sim::Time at = machine_.now();
  if (!choice_.irq || !in_window(at)) return;
  std::string line;
  stamp(line, at);
  append(line, "irq: %s entry, return link 0x%08x", exception_name(exception), return_link);
  // A reset has nowhere to return to. Otherwise an IRQ with return link 0x0c000104 resumes at
  // 0x0c000100, and so does a data abort with 0x0c000108.
  if (exception != cpu::Exception::Reset) {
    const uint32_t resume = return_link - resume_offset(exception);
    append(line, " (resumes at 0x%08x", resume);
    line += where(resume);
    line += ')';
  }
  append(line, ", cpsr 0x%08x", cpu.cpsr());
  if (exception == cpu::Exception::Irq || exception == cpu::Exception::Fiq) {
    uint32_t pending = 0, mask = 0;
    const bool have = machine_.bus().peek(kIntpnd, cpu::Width::Word, pending) &&
                      machine_.bus().peek(kIntmsk, cpu::Width::Word, mask);
    // Shown only when both registers could be read.
    if (have) append(line, ", INTPND 0x%07x INTMSK 0x%07x", pending, mask);
  }
  line += '\n';
  write(line);
}

void Trace::on_device_access(const sim::Device& device, uint32_t address, uint32_t offset,
                             cpu::Width width, bool write_access, uint32_t value) {
  if (!choice_.io) return;
  const sim::Time at = machine_.now();
  // During an access the core's r15 is the address after the instruction that makes it.
  const uint32_t pc = machine_.cpu().reg(15) - (machine_.cpu().thumb() ? 2 : 4);
  const char* reg = device.register_name(offset);
  if (!in_window(at) || !code_passes(pc) || !access_passes(device, address, reg)) return;
  // A member reused for each access, so its storage is not allocated anew every time; write() has
  // passed the text on before the next access clears it.
  std::string& line = access_line_;
  line.clear();
  stamp(line, at);
  append(line, "io: %c%s %08x %s.%s %s 0x%x", write_access ? 'W' : 'R', width_name(width), address, device.name(),
         reg ? reg : "(no register)", write_access ? "<-" : "->", value);
  if (symbols_) {
    if (const Symbols::Function* f = symbols_->function_at(pc)) {
      line += " in ";
      line += f->name;
      append(line, "+0x%x", pc - f->begin);
    }
  }
  line += '\n';
  write(line);
}

// Written whatever was chosen: no window or filter applies here.
void Trace::on_unmapped_access(uint32_t address, cpu::Width width, cpu::Access kind) {
  const char* what = kind == cpu::Access::Fetch ? "fetch" : (kind == cpu::Access::Load ? "read" : "write");
  std::string line;
  stamp(line, machine_.now());
  append(line, "io: unmapped %s%s at 0x%08x (reported once)\n", what, width_name(width), address);
  write(line);
}

// Empty when there were no such accesses, so a caller can tell that there is nothing to say.
std::string no_register_note(const sim::SystemBus& bus) {
  const uint64_t n = bus.no_register_accesses();
  if (n == 0) return "";
  return std::to_string(n) + (n == 1 ? " access" : " accesses") +
         " to an offset where a block has no register (read as 0, written nowhere); --trace io shows them as "
         "\"(no register)\"";
}

}  // namespace ev40::host
