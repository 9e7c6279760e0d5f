/*
 * Turns a simulated machine's callbacks into timestamped text lines, and carries such text through
 * a stdio stream into an output file. While it lives, Trace is registered with the machine: the
 * core's callbacks give instruction, exception and interrupt-line entries, the bus's callbacks
 * give access entries, and all of them go to one stream that Trace flushes but does not close.
 * TraceFile can supply that stream: open() it, let a Trace write, destroy the Trace, then call
 * finish().
 */
#include "host/trace.h"

#include <capstone/capstone.h>

#include <filesystem>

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
  return static_cast<board::OutputStream*>(cookie)->write({bytes, size}) ? static_cast<ssize_t>(size) : -1;
}

constexpr size_t kTraceBuffer = 1 << 16;

}  // namespace

TraceFile::~TraceFile() {
  // finish() leaves stream_ null, so this closes only a stream that was never finished. out_ is
  // still alive here, which matters because fclose() flushes the remaining bytes into it.
  if (stream_) std::fclose(stream_);
}

bool TraceFile::open(const std::string& path, std::string& why) {
  if (!out_.open(path, why)) return false;
  // The zeroed members leave the stream without a close hook, so fclose() does not touch out_ and
  // finish() can still commit it.
  cookie_io_functions_t functions{};
  functions.write = write_to_stream;
  stream_ = fopencookie(&out_, "w", functions);
  if (!stream_) {
    why = "cannot write: no stream for it";
    return false;
  }
  // Buffering has to be chosen before the first write to the stream.
  std::setvbuf(stream_, nullptr, _IOFBF, kTraceBuffer);
  return true;
}

// Needs a successful open() and can be called once, since fclose() must not get a null stream. A
// Trace on this stream has to be gone by now: its destructor still flushes it.
bool TraceFile::finish(std::string& why) {
  std::fclose(stream_);  // the last bytes to the file; a failed write shows in commit()
  stream_ = nullptr;
  return out_.commit(why);
}

Trace::Trace(sim::Machine& machine, const TraceChoice& choice, std::FILE* out, const Symbols* symbols)
    : machine_(machine), choice_(choice), out_(out), symbols_(symbols) {
  if (choice_.cpu) {
    csh handle = 0;
    // A handle that fails to open stays 0, and on_instruction() then prints "(not decoded)"
    // instead of stopping the trace.
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &handle) == CS_ERR_OK) arm_ = handle;
    if (cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &handle) == CS_ERR_OK) thumb_ = handle;
  }
  if (choice_.cpu || choice_.irq) machine_.set_tracer(this);
  // Attached whatever the choice, because unmapped accesses are reported in every trace.
  // FastForward::run() gives up while a bus observer is set, so idle loops are executed in full.
  machine_.bus().set_observer(this);
  // Starting from the present levels keeps a line that is already asserted from being logged as a
  // change.
  irq_line_ = machine_.cpu().irq_line();
  fiq_line_ = machine_.cpu().fiq_line();
}

Trace::~Trace() {
  machine_.set_tracer(nullptr);
  machine_.bus().set_observer(nullptr);
  csh handle = arm_;
  if (handle) cs_close(&handle);
  handle = thumb_;
  if (handle) cs_close(&handle);
  std::fflush(out_);
}

// The result begins with a space, or is empty when nothing is known, so callers append it
// directly. A function at 0x8000 and an address of 0x8014 give "+0x14".
std::string Trace::where(uint32_t address) const {
  if (!symbols_) return "";
  std::string text;
  if (const Symbols::Function* f = symbols_->function_at(address)) {
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", address - f->begin);
    text = " <" + f->name + offset + ">";
  }
  if (const Symbols::LineRange* line = symbols_->line_at(address)) {
    text += ' ';  // appended piece by piece: GCC 12 warns falsely of an overlap in " " + string
    text += std::filesystem::path(symbols_->files()[line->file]).filename().string();
    text += ':';
    text += std::to_string(line->line);
  }
  return text;
}

void Trace::stamp() {
  const sim::Time t = machine_.now();
  // The remainder is cut, not rounded, to nanoseconds and padded to nine digits: 2 s and 5 ns
  // print as 2.000000005.
  std::fprintf(out_, "%llu.%09llu ", static_cast<unsigned long long>(t / sim::kSecond),
               static_cast<unsigned long long>((t % sim::kSecond) / sim::kNanosecond));
}

void Trace::check_lines() {
  const bool irq = machine_.cpu().irq_line(), fiq = machine_.cpu().fiq_line();
  if (irq != irq_line_) {
    stamp();
    std::fprintf(out_, "irq: IRQ line %s\n", irq ? "asserted" : "released");
    irq_line_ = irq;
  }
  if (fiq != fiq_line_) {
    stamp();
    std::fprintf(out_, "irq: FIQ line %s\n", fiq ? "asserted" : "released");
    fiq_line_ = fiq;
  }
}

void Trace::on_instruction(uint32_t address, uint32_t opcode, bool thumb) {
  // Comes before the cpu test because the tracer is also attached when only irq was chosen.
  if (choice_.irq) check_lines();
  if (!choice_.cpu) return;
  uint8_t bytes[4];
  size_t size = thumb ? 2 : 4;
  // Capstone takes bytes in memory order, low byte first: 0xe1a0f00e becomes 0e f0 a0 e1.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(opcode >> (8 * i));
  // The top five bits tell the halves apart: 0xf7ff masks to 0xf000, a first half, and 0xfffe to
  // 0xf800, a second half.
  const bool bl_prefix = thumb && (opcode & 0xf800) == 0xf000;
  const bool bl_suffix = thumb && (opcode & 0xf800) == 0xf800;
  if (bl_prefix) {
    // Capstone decodes BL as one 32-bit instruction: give it both halves.
    uint32_t second = 0;
    // peek() reads without side effects, so tracing does not disturb the run. If it fails, size
    // stays 2.
    if (machine_.bus().peek(address + 2, cpu::Width::Half, second)) {
      bytes[2] = static_cast<uint8_t>(second);
      bytes[3] = static_cast<uint8_t>(second >> 8);
      size = 4;
    }
  }
  stamp();
  if (thumb)
    std::fprintf(out_, "cpu: %08x: %04x      ", address, opcode & 0xffff);
  else
    std::fprintf(out_, "cpu: %08x: %08x  ", address, opcode);
  const std::string at = where(address);
  if (bl_suffix) {
    std::fprintf(out_, "(second half of bl)%s\n", at.c_str());
    return;
  }
  const csh handle = thumb ? thumb_ : arm_;
  cs_insn* insn = nullptr;
  // Capstone allocates insn only when it decodes something, so cs_free() belongs to this branch
  // alone.
  if (handle && cs_disasm(handle, bytes, size, address, 1, &insn) == 1) {
    std::fprintf(out_, "%s %s%s\n", insn->mnemonic, insn->op_str, at.c_str());
    cs_free(insn, 1);
  } else {
    std::fprintf(out_, "(not decoded)%s\n", at.c_str());
  }
}

void Trace::on_exception(cpu::Exception exception, uint32_t return_link) {
  if (!choice_.irq) return;
  // Logs a line change ahead of the entry it caused, so the trace reads in causal order.
  check_lines();
  stamp();
  std::fprintf(out_, "irq: %s entry, return link 0x%08x, cpsr 0x%08x", exception_name(exception),
               return_link, machine_.cpu().cpsr());
  if (exception == cpu::Exception::Irq || exception == cpu::Exception::Fiq) {
    uint32_t pending = 0, mask = 0;
    // Both words must be readable or neither is printed; the line is ended below in either case.
    const bool have = machine_.bus().peek(kIntpnd, cpu::Width::Word, pending) &&
                      machine_.bus().peek(kIntmsk, cpu::Width::Word, mask);
    if (have) std::fprintf(out_, ", INTPND 0x%07x INTMSK 0x%07x", pending, mask);
  }
  std::fputc('\n', out_);
}

void Trace::on_device_access(const sim::Device& device, uint32_t address, uint32_t offset,
                             cpu::Width width, bool write, uint32_t value) {
  // The observer is attached even without io, so the filtering happens here.
  if (!choice_.io) return;
  const char* reg = device.register_name(offset);
  stamp();
  std::string by;
  if (symbols_) {
    // During an access the core's r15 is the address after the instruction that makes it.
    const uint32_t pc = machine_.cpu().reg(15) - (machine_.cpu().thumb() ? 2 : 4);
    if (const Symbols::Function* f = symbols_->function_at(pc)) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "+0x%x", pc - f->begin);
      by = " in " + f->name + offset;
    }
  }
  std::fprintf(out_, "io: %c%s %08x %s.%s %s 0x%x%s\n", write ? 'W' : 'R', width_name(width), address,
               device.name(), reg ? reg : "(no register)", write ? "<-" : "->", value, by.c_str());
}

// Tests no choice, unlike the other handlers. It keeps no record of addresses either: the "once"
// in the text relies on the bus calling it once for each.
void Trace::on_unmapped_access(uint32_t address, cpu::Width width, cpu::Access kind) {
  stamp();
  const char* what = kind == cpu::Access::Fetch ? "fetch" : (kind == cpu::Access::Load ? "read" : "write");
  std::fprintf(out_, "io: unmapped %s%s at 0x%08x (reported once)\n", what, width_name(width), address);
}

}  // namespace ev40::host
