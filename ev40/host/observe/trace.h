// --trace: what the board does, one line per event, each starting with the virtual time in
// seconds (nanosecond digits).
//  cpu  every instruction: address, opcode, Capstone's disassembly (ARM or Thumb state; a
//       Thumb BL pair is shown on its first half) and, with the image's symbols, the function
//       and offset (<uart0_putchar+0x14>) and the source file and line; then, after " ;", the
//       registers it changed as its mode sees them (r0..r12, sp, lr; cpsr). The line is written
//       once the instruction has executed, before the lines of what it did (its accesses).
//  io   every device access: R or W, width, address, device.REGISTER, value and, with the
//       image's symbols, the function of the instruction that made it (in uart0_putchar+0x14).
//  irq  every exception entry (return link, and where the handler's usual return resumes,
//       symbolised; the new CPSR; for IRQ and FIQ the interrupt controller's INTPND and INTMSK
//       as peeked then) and each change of the core's IRQ and FIQ inputs, when the interrupt
//       controller changed it: within an event, the time the event was due, as the logic
//       analyzer dates it (sim::Machine::change_time()).
// Any trace also reports each address that nothing answers, once, whatever the filter.
//
// The filter (options.h's TraceFilter) keeps the lines in its time window; of those, pc= and
// fn= choose cpu and io lines by their code (the instruction, or the one that made the access;
// code outside every function is in none), addr= and reg= choose io lines by the access. A line
// passes a key's terms when it matches one of its positive terms (or there are none) and none
// of its negated ones; a key says nothing of the lines without its field (irq lines have only a
// time).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/arm7tdmi.h"
#include "files/output_file.h"
#include "host/observe/symbols.h"
#include "host/options.h"
#include "sim/machine.h"
#include "sim/system_bus.h"
#include "soc/interrupt_controller.h"

namespace ev40::host {

// The file of --trace cpu,io,irq=FILE: a stdio stream for the trace's many short lines, whose
// bytes go to the temporary file of files/output_file.h as the run goes; finish() puts the file
// in place, and a run that ends without it leaves what was there.
class TraceFile {
 public:
  TraceFile() = default;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile();

  bool open(const std::string& path, std::string& why);
  std::FILE* stream() const { return stream_; }
  bool finish(std::string& why);

 private:
  files::OutputStream out_;
  std::FILE* stream_ = nullptr;
};

// The run's summary line on the device accesses that reached an offset where the block has no
// register (sim::SystemBus::no_register_accesses), or "" when there were none.
std::string no_register_note(const sim::SystemBus& bus);

class Trace final : public cpu::Tracer, public sim::IoObserver {
 public:
  // Attaches itself to the machine's core and bus and to the lines of `intc` as `choice`
  // asks; `out` and `symbols` (the image's, or nullptr) stay the caller's. The filter must
  // have passed check_filter().
  Trace(sim::Machine& machine, soc::InterruptController& intc, const TraceChoice& choice, std::FILE* out,
        const Symbols* symbols = nullptr);
  ~Trace() override;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Whether every fn= term of `filter` names a function of the image (`symbols`, nullptr when
  // it has none); false and one line in `error` otherwise, a mistyped name being no filter.
  static bool check_filter(const TraceFilter& filter, const Symbols* symbols, std::string& error);

  void on_instruction(uint32_t address, uint32_t opcode, bool thumb) override;
  void on_exception(cpu::Exception exception, uint32_t return_link) override;
  void on_device_access(const sim::Device& device, uint32_t address, uint32_t offset,
                        cpu::Width width, bool write, uint32_t value) override;
  void on_unmapped_access(uint32_t address, cpu::Width width, cpu::Access kind) override;

 private:
  // What an instruction may change, as its mode sees it.
  struct Registers {
    uint32_t r[15];
    uint32_t cpsr;
  };
  Registers registers_now() const;
  // The held instruction's line, with what it changed from `before_` to `after`, then the
  // lines written meanwhile.
  void finish_instruction(const Registers& after);
  // A line (with its line end): after the held instruction's, when one is held.
  void write(const std::string& line);
  void stamp(std::string& line, sim::Time at) const;  // the time that starts a line
  void on_lines();
  bool in_window(sim::Time at) const { return at >= choice_.filter.from && at < choice_.filter.until; }
  bool code_passes(uint32_t pc) const;
  bool access_passes(const sim::Device& device, uint32_t address, const char* reg) const;
  // " <function+0xoffset> file:line" of the code at `address`, as far as the symbols know it.
  std::string where(uint32_t address) const;

  sim::Machine& machine_;
  soc::InterruptController& intc_;
  TraceChoice choice_;
  std::FILE* out_;
  const Symbols* symbols_;
  size_t arm_ = 0, thumb_ = 0;  // Capstone handles
  int lines_listener_ = -1;
  bool irq_line_ = false, fiq_line_ = false;
  // Per function of symbols_ (by index): whether the fn= terms keep its code.
  std::vector<bool> function_passes_;
  bool no_function_passes_ = true;  // code outside every function
  // The instruction executing, whose line waits for what it changes.
  bool held_ = false;
  std::string held_line_, after_held_;
  std::string access_line_;  // an io line's, kept for its memory
  Registers before_{};
};

}  // namespace ev40::host
