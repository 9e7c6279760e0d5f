// --trace: what the board does, one line per event, each starting with the virtual time in
// seconds (nanosecond digits).
//  cpu  every instruction before it executes: address, opcode, Capstone's disassembly (ARM or
//       Thumb state; a Thumb BL pair is shown on its first half) and, with the image's symbols,
//       the function and offset (<uart0_putchar+0x14>) and the source file and line.
//  io   every device access: R or W, width, address, device.REGISTER, value and, with the
//       image's symbols, the function of the instruction that made it (in uart0_putchar+0x14).
//  irq  every exception entry (return link, the new CPSR; for IRQ and FIQ the interrupt
//       controller's INTPND and INTMSK as peeked then) and each change of the core's IRQ and
//       FIQ inputs, as seen at the next exception entry or instruction (the controller has no
//       hook of its own: a line that rises and falls between two instructions goes unseen,
//       and one that makes the core take the interrupt shows at that entry).
// Any trace also reports each address that nothing answers, once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "board/output_file.h"
#include "cpu/arm7tdmi.h"
#include "host/observe/symbols.h"
#include "host/options.h"
#include "sim/machine.h"
#include "sim/system_bus.h"

namespace ev40::host {

// The file of --trace cpu,io,irq=FILE: a stdio stream for the trace's many short lines, whose
// bytes go to the temporary file of board/output_file.h as the run goes; finish() puts the file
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
  board::OutputStream out_;
  std::FILE* stream_ = nullptr;
};

class Trace final : public cpu::Tracer, public sim::IoObserver {
 public:
  // Attaches itself to the machine's core and bus as `choice` asks; `out` and `symbols` (the
  // image's, or nullptr) stay the caller's.
  Trace(sim::Machine& machine, const TraceChoice& choice, std::FILE* out, const Symbols* symbols = nullptr);
  ~Trace() override;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void on_instruction(uint32_t address, uint32_t opcode, bool thumb) override;
  void on_exception(cpu::Exception exception, uint32_t return_link) override;
  void on_device_access(const sim::Device& device, uint32_t address, uint32_t offset,
                        cpu::Width width, bool write, uint32_t value) override;
  void on_unmapped_access(uint32_t address, cpu::Width width, cpu::Access kind) override;

 private:
  void stamp();
  void check_lines();
  // " <function+0xoffset> file:line" of the code at `address`, as far as the symbols know it.
  std::string where(uint32_t address) const;

  sim::Machine& machine_;
  TraceChoice choice_;
  std::FILE* out_;
  const Symbols* symbols_;
  size_t arm_ = 0, thumb_ = 0;  // Capstone handles
  bool irq_line_ = false, fiq_line_ = false;
};

}  // namespace ev40::host
