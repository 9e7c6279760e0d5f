// A firmware image on the virtual board, for GoogleTest tests of the firmware: call its
// functions by name, feed and read UART0, read and write memory, and see every register
// write with its time.
//
//   ev40::host::Fixture f(EV40_FIRMWARE_ELF);
//   auto r = f.call("uart0_putint", {static_cast<uint32_t>(-12)}, 10 * sim::kMillisecond);
//   EXPECT_TRUE(r.returned);
//   EXPECT_EQ(f.uart0_output(), "-12");
//
// Start: the constructor loads the image, lets the boot code run (watchdog off, memory
// controller, stacks, exception entries) and stops it where it would enter `main`: no
// firmware code has run yet, the core is in supervisor mode with IRQ and FIQ disabled, on
// the supervisor stack the boot code set up.
//
// call(): AAPCS. r0..r3 take the first four arguments, the rest go on the stack (the first
// at the lowest address); SP is the supervisor stack's top as the boot code left it (8-byte
// aligned), LR is kReturnAddress, r4..r12 keep what they held. The CPSR is supervisor mode
// with the I and F bits as the firmware last left them (disabled at the start, so after a
// function such as the firmware's set-up enables IRQ, later calls run with IRQ enabled; set
// them with set_interrupts() for a call that needs otherwise), ARM or Thumb state from bit 0
// of the function's address. The call runs until the function returns to kReturnAddress or
// the time limit passes; a function that never returns (a busy-wait with no end, a fatal
// handler's halt) gives returned = false and leaves the board as it was at the limit. A later
// call abandons such a function and starts afresh from the stack's top.
//
// kReturnAddress is a small trap the fixture maps where the board has nothing: fetching from
// it ends a call. Outside a call, a core parked there (after a call returned) waits for an
// interrupt the way IDLE mode does, so run_for() lets interrupt handlers run without
// spending host time on a spin loop.
//
// Coverage: after count_coverage(FILE) (a test program's --coverage FILE), every fixture made
// counts the lines its image executes (host/observe/coverage.h), and write_coverage() writes
// the counts of all of them, merged by image, to FILE as one lcov tracefile.
//
// Errors of the test's own making (an image that does not load, an unknown symbol, an
// address outside memory, scratch space used up) throw std::runtime_error with one clear
// line, which GoogleTest reports as the test's failure.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "sim/scheduler.h"
#include "sim/system_bus.h"
#include "sim/time.h"

namespace ev40::host {

class Fixture {
 public:
  // Unused by the board's address map: above the SDRAM (bank 7, empty on the S3CEV40).
  static constexpr uint32_t kReturnAddress = 0x0f000000;
  // scratch(): 1 MB of SDRAM above the last picture (0x0c2a0000 + 64 KB) and far below the
  // stacks at the top of SDRAM; the firmware's image ends below 0x0c210000.
  static constexpr uint32_t kScratchBase = 0x0c300000;
  static constexpr uint32_t kScratchSize = 0x00100000;
  static constexpr sim::Time kBootLimit = sim::kSecond;

  struct CallResult {
    bool returned = false;
    uint32_t r0 = 0;
    sim::Time elapsed = 0;  // virtual time from the call to the return (or to the limit)
  };

  struct RegisterWrite {
    uint32_t address;
    std::string device;    // the block's name
    std::string name;      // its register at that address, or "" where it has none
    uint32_t value;
    cpu::Width width;
    sim::Time time;        // when the storing instruction began
  };

  explicit Fixture(const std::string& image_path, board::BoardOptions options = {});
  ~Fixture();
  // Every fixture made from now on counts its image's lines, for `path`.
  static void count_coverage(const std::string& path);
  // Writes the counts of the fixtures gone so far to the file count_coverage() named, and stops
  // counting; false and one line in `error` when it cannot be written. Nothing to do when
  // nothing is counted.
  static bool write_coverage(std::string& error);
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  board::S3cev40& board() { return *board_; }
  sim::Machine& machine() { return board_->machine(); }
  const board::Image& image() const { return image_; }
  sim::Time now() const { return board_->machine().now(); }

  // The address of a symbol of the image (bit 0 set for a Thumb function).
  uint32_t symbol(const std::string& name) const;
  bool has_symbol(const std::string& name) const { return image_.symbols.count(name) != 0; }

  CallResult call(const std::string& function, std::initializer_list<uint32_t> args, sim::Time limit);
  CallResult call(uint32_t address, std::initializer_list<uint32_t> args, sim::Time limit);
  // The I and F bits for the next call (true: that interrupt enabled).
  void set_interrupts(bool irq, bool fiq);

  // Lets the board run, the firmware where it is (after a call: parked, see above).
  void run_for(sim::Time duration);
  // Runs until the UART0 output since the last clear_uart0() contains `text` (true, stopping
  // right after the byte that completed it) or `limit` has passed (false).
  bool run_until_output(std::string_view text, sim::Time limit);

  // UART0: every byte the firmware sent since the start or the last clear_uart0().
  const std::string& uart0_output() const { return uart0_; }
  void clear_uart0() { uart0_.clear(); }
  // Bytes into the firmware's receiver at virtual time `at` (now if `at` has passed); they
  // arrive one frame after another at the programmed rate.
  void feed_uart0(std::string_view bytes, sim::Time at = 0);

  // Board inputs at virtual times. at() runs `action` as an event at `when` (at once if that
  // has passed), e.g. at(50 * sim::kMillisecond, [&] { board().touch_down(160, 120); }); the
  // others press at `when` and let go `length` later (the board API of board::S3cev40).
  void at(sim::Time when, std::function<void()> action);
  void touch(int x, int y, sim::Time when, sim::Time length);
  void key(uint8_t scancode, sim::Time when, sim::Time length);
  void button(board::Button button, sim::Time when, sim::Time length);

  // Memory and registers, without side effects on reads (peek). Writes go to memory only.
  uint32_t read32(uint32_t address) const;
  uint16_t read16(uint32_t address) const;
  uint8_t read8(uint32_t address) const;
  std::vector<uint8_t> read_bytes(uint32_t address, size_t size) const;
  std::string read_string(uint32_t address, size_t max_size = 4096) const;  // up to the NUL
  void write32(uint32_t address, uint32_t value);
  void write16(uint32_t address, uint16_t value);
  void write8(uint32_t address, uint8_t value);
  void write_bytes(uint32_t address, std::span<const uint8_t> bytes);
  void write_bytes(uint32_t address, std::string_view bytes);
  // `size` bytes of zeroed scratch memory for pointer arguments, 8-byte aligned; handed out
  // one after another until clear_scratch().
  uint32_t scratch(size_t size);
  // A NUL-terminated copy of `text` in scratch memory.
  uint32_t scratch_string(std::string_view text);
  void clear_scratch() { scratch_used_ = 0; }

  // Every store to a device since the start or the last clear_writes(), in order.
  const std::vector<RegisterWrite>& writes() const { return writes_; }
  // Those to register `name`: the block's register name ("UTXH", any channel), the manual's
  // name with the channel of a numbered block ("UTXH0" for uart0), or "device.register"
  // ("uart0.UTXH").
  std::vector<RegisterWrite> writes_to(std::string_view name) const;
  void clear_writes() { writes_.clear(); }
  // Runs `watch` at each store to a device, as it is logged (empty: none); e.g. to look at
  // memory at the moment a register is written.
  void on_write(std::function<void(const RegisterWrite&)> watch) { watch_ = std::move(watch); }

  // Runs `hook` each time the core is about to execute the instruction at `address`, e.g. to
  // read a function's arguments at its entry (empty: removes it). It is a breakpoint of the
  // core, so idle loops are executed rather than skipped while one is set.
  void on_instruction(uint32_t address, std::function<void()> hook);

  // Loads from devices, logged like the stores while enabled (off at the start), in order.
  void log_reads(bool on) { log_reads_ = on; }
  const std::vector<RegisterWrite>& reads() const { return reads_; }
  void clear_reads() { reads_.clear(); }

 private:
  class ReturnTrap;
  class WriteLog;
  class CoverageCount;
  struct Feed;
  struct Action;

  void run_to(sim::Time end);

  std::unique_ptr<board::S3cev40> board_;
  std::unique_ptr<ReturnTrap> trap_;
  std::unique_ptr<WriteLog> log_;
  std::unique_ptr<CoverageCount> coverage_;
  board::Image image_;
  std::string image_path_;
  uint32_t supervisor_sp_ = 0;
  uint32_t scratch_used_ = 0;
  std::string uart0_;
  std::string wanted_output_;  // run_until_output's text while it waits
  bool output_found_ = false;
  std::vector<RegisterWrite> writes_;
  std::function<void(const RegisterWrite&)> watch_;
  bool log_reads_ = false;
  std::vector<RegisterWrite> reads_;
  std::list<std::unique_ptr<Feed>> feeds_;
  std::list<std::unique_ptr<Action>> actions_;
  std::map<uint32_t, std::function<void()>> instruction_hooks_;
};

}  // namespace ev40::host
