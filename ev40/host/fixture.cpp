/*
 * Runs functions of a firmware image on a simulated board and lets a host program watch and feed
 * it. The constructor loads the image and runs its boot code up to a trap device at
 * kReturnAddress. call() then sets up registers and stack with that address as the return address,
 * and run_to advances the machine until the trap is fetched, wanted output is seen or time is up.
 * After a call has returned, the core stays parked at the trap while simulated time can go on.
 * Device accesses are logged by an observer, and timed inputs are scheduler events owned by the
 * fixture.
 */
#include "host/fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "board/output_file.h"
#include "host/observe/coverage.h"
#include "host/observe/symbols.h"
#include "sim/device.h"

namespace ev40::host {

namespace {

constexpr uint32_t kArmSpin = 0xeafffffe;  // b .
constexpr uint32_t kThumbSpin = 0xe7fe;    // b .

std::string hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

}  // namespace

// What the core finds at kReturnAddress: "b ." in either state. Fetched during a call, it ends
// the call; fetched while parked, it stops the core's clock until an interrupt line rises.
class Fixture::ReturnTrap final : public sim::Device {
 public:
  enum class Mode { EndCall, Park };
  explicit ReturnTrap(sim::Machine& machine) : machine_(machine) {}

  // Also forgets an earlier hit, which would make the next run_to return at once.
  void set_mode(Mode mode) {
    mode_ = mode;
    hit_ = false;
  }
  bool hit() const { return hit_; }

  const char* name() const override { return "fixture-return"; }
  uint32_t read(uint32_t, sim::Width width) override {
    if (mode_ == Mode::EndCall) {
      hit_ = true;
      machine_.request_stop();
    } else if (!machine_.cpu().irq_line() && !machine_.cpu().fiq_line()) {
      // With a line up (even a masked one) the core spins here instead, as it would.
      machine_.set_idle(true);
      // hit_ stays false here, so run_to goes on to its end time although the core has stopped.
      machine_.cpu().request_stop();
    }
    return opcode(width);
  }
  void write(uint32_t, uint32_t, sim::Width) override {}
  // Gives the opcode without read()'s effects: no hit, no stop request, no idle clock.
  uint32_t peek(uint32_t, sim::Width width) const override { return opcode(width); }
  const char* register_name(uint32_t) const override { return nullptr; }
  // No state of a board's: nothing to save.
  void save(sim::StateWriter&) const override {}
  void restore(sim::StateReader&) override {}

 private:
  // A word read is an ARM fetch, a narrower one a Thumb fetch. Both can occur: call() puts an even
  // address in lr, so a Thumb function returning by bx arrives in ARM state, while one that moves
  // lr to pc stays in Thumb state.
  static uint32_t opcode(sim::Width width) { return width == sim::Width::Word ? kArmSpin : kThumbSpin; }
  sim::Machine& machine_;
  Mode mode_ = Mode::EndCall;
  bool hit_ = false;
};

class Fixture::WriteLog final : public sim::IoObserver {
 public:
  WriteLog(Fixture& fixture) : fixture_(fixture) {}
  void on_device_access(const sim::Device& device, uint32_t address, uint32_t offset,
                        sim::Width width, bool write, uint32_t value) override {
    // The trap is a device on the bus like the others, so its own accesses are kept out of the
    // log; reads count only while log_reads_ is set.
    if (&device == fixture_.trap_.get() || (!write && !fixture_.log_reads_)) return;
    const char* reg = device.register_name(offset);
    RegisterWrite access{address, device.name(), reg ? reg : "", value, width, fixture_.machine().now()};
    if (!write) {
      fixture_.reads_.push_back(std::move(access));
      return;
    }
    fixture_.writes_.push_back(std::move(access));
    if (fixture_.watch_) fixture_.watch_(fixture_.writes_.back());
  }
  void on_unmapped_access(uint32_t, sim::Width, sim::Access) override {}

 private:
  Fixture& fixture_;
};

// Bytes for UART0, handed over as its host end has room (a byte frees every frame time), so
// that a feed longer than that buffer arrives whole.
struct Fixture::Feed {
  // The event's callback holds this object's address, so a Feed must stay where it was made;
  // feeds_ keeps it behind a unique_ptr. Action is held in the same way for the same reason.
  Feed(Fixture& fixture, std::string_view text)
      : bytes(text), event("fixture-uart0-feed", [this, &fixture](sim::Time) { send(fixture); }) {}
  // Sends until the board refuses a byte, then tries that byte again one frame time later. sent
  // advances only for accepted bytes, so none is skipped or repeated.
  void send(Fixture& fixture) {
    board::S3cev40& board = fixture.board();
    while (sent < bytes.size() && board.uart0_send(static_cast<uint8_t>(bytes[sent]))) ++sent;
    if (sent < bytes.size())
      fixture.machine().scheduler().schedule(event, fixture.now() + board.uart0().frame_time());
  }
  std::string bytes;
  size_t sent = 0;
  sim::Event event;
};

namespace {

// The coverage of every fixture of the program, by image, for one file.
class CoverageFile {
 public:
  explicit CoverageFile(std::string path) : path_(std::move(path)) {}
  bool write(std::string& error) {
    std::lock_guard lock(mutex_);
    std::string tracefile;
    for (const auto& [image, counted] : images_) tracefile += counted.coverage->tracefile("fixture");
    if (board::write_output_file(path_, tracefile, error)) return true;
    error = path_ + ": " + error;
    return false;
  }
  // The symbols of `image`, read once; nullptr when they cannot be.
  const Symbols* symbols(const std::string& image) {
    std::lock_guard lock(mutex_);
    Counted& counted = images_[image];
    if (!counted.symbols) {
      std::string error;
      counted.symbols = Symbols::load(image, error);
      if (!counted.symbols) throw std::runtime_error("Fixture: coverage: " + error);
      counted.coverage = std::make_unique<Coverage>(*counted.symbols);
    }
    // The pointer stays good after the lock is released: entries are never erased from the map,
    // and the Symbols object sits behind its own unique_ptr.
    return counted.symbols.get();
  }
  void add(const std::string& image, const Coverage& coverage) {
    std::lock_guard lock(mutex_);
    images_.at(image).coverage->merge(coverage);
  }

 private:
  struct Counted {
    std::unique_ptr<Symbols> symbols;
    std::unique_ptr<Coverage> coverage;
  };
  std::string path_;
  std::mutex mutex_;
  std::map<std::string, Counted> images_;
};

// The program's, while count_coverage() is in force.
std::shared_ptr<CoverageFile> program_coverage;

}  // namespace

void Fixture::count_coverage(const std::string& path) { program_coverage = std::make_shared<CoverageFile>(path); }

// True when nothing is being counted. A fixture adds its counts when destroyed, so those of
// fixtures still alive are not in the file. Counting ends here even if the write fails.
bool Fixture::write_coverage(std::string& error) {
  if (!program_coverage) return true;
  const bool written = program_coverage->write(error);
  program_coverage.reset();
  return written;
}

// One fixture's coverage, added to the program's when the fixture goes.
class Fixture::CoverageCount {
 public:
  // coverage_ is built from file_ and image_, so both have to be declared before it.
  CoverageCount(sim::Machine& machine, std::shared_ptr<CoverageFile> file, std::string image)
      : machine_(machine), file_(std::move(file)), image_(std::move(image)), coverage_(*file_->symbols(image_)) {
    machine_.add_execution_observer(&coverage_);
  }
  // The machine was given a pointer to coverage_, so it is taken off before the counts are merged
  // and the object goes.
  ~CoverageCount() {
    machine_.remove_execution_observer(&coverage_);
    file_->add(image_, coverage_);
  }

 private:
  sim::Machine& machine_;
  std::shared_ptr<CoverageFile> file_;  // still there if written while this fixture lives
  std::string image_;
  Coverage coverage_;
};

struct Fixture::Action {
  explicit Action(std::function<void()> fn)
      : action(std::move(fn)), event("fixture-board-input", [this](sim::Time) { action(); }) {}
  std::function<void()> action;
  sim::Event event;
};

Fixture::Fixture(const std::string& image_path, board::BoardOptions options)
    : board_(std::make_unique<board::S3cev40>(options)), image_path_(image_path) {
  sim::Machine& m = machine();
  trap_ = std::make_unique<ReturnTrap>(m);
  log_ = std::make_unique<WriteLog>(*this);
  m.bus().map_device(*trap_, kReturnAddress, cpu::FastRegion::kFastPageSize, sim::WaitStates{});
  m.bus().set_observer(log_.get());
  board_->set_uart0_receiver([this](uint8_t byte) {
    uart0_ += static_cast<char>(byte);
    if (!wanted_output_.empty() && !output_found_) {
      // Bytes come one at a time, so a new match can only end at the last byte and only the tail
      // is searched: with 12 bytes received and 5 wanted, from position 7.
      const size_t from = uart0_.size() > wanted_output_.size() ? uart0_.size() - wanted_output_.size() : 0;
      if (uart0_.find(wanted_output_, from) != std::string::npos) {
        output_found_ = true;
        machine().request_stop();
      }
    }
  });

  std::string error;
  std::optional<board::Image> image = board::load_elf(*board_, image_path, error);
  if (!image) throw std::runtime_error("Fixture: " + error);
  image_ = std::move(*image);
  if (program_coverage) coverage_ = std::make_unique<CoverageCount>(m, program_coverage, image_path);

  // The boot code runs as on a board and "enters main" at the trap instead.
  board::set_entry(*board_, kReturnAddress);
  trap_->set_mode(ReturnTrap::Mode::EndCall);
  run_to(now() + kBootLimit);
  if (!trap_->hit())
    throw std::runtime_error("Fixture: the boot code did not start " + image_path + " within " +
                             sim::format_time(kBootLimit) + " (pc " + hex(m.cpu().reg(15)) + ")");
  board::set_entry(*board_, image_.entry);  // a watchdog or board reset starts the image itself
  // The stack pointer as the boot code left it, rounded down to 8 bytes. Each call() starts from
  // here, so stack use does not add up over calls.
  supervisor_sp_ = m.cpu().banked_reg(cpu::Mode::Supervisor, 13) & ~7u;
  trap_->set_mode(ReturnTrap::Mode::Park);
}

// log_ is destroyed with the fixture, so the bus must let go of it first.
Fixture::~Fixture() { machine().bus().set_observer(nullptr); }

uint32_t Fixture::symbol(const std::string& name) const {
  const auto it = image_.symbols.find(name);
  if (it == image_.symbols.end())
    throw std::runtime_error("Fixture: no symbol '" + name + "' in " + image_path_);
  return it->second;
}

// run_until can return early, at a breakpoint or on a stop request, so it is repeated until one of
// the loop's three conditions ends it. In Park mode the trap reports no hit, and output_found_ is
// set only while run_until_output waits, so a plain run_for lasts until end.
void Fixture::run_to(sim::Time end) {
  sim::Machine& m = machine();
  while (m.now() < end && !trap_->hit() && !output_found_) {
    m.run_until(end);
    if (m.at_breakpoint()) {
      const auto hook = instruction_hooks_.find(m.cpu().reg(15));
      if (hook != instruction_hooks_.end()) hook->second();
    }
  }
}

// An empty hook removes the one at address; the breakpoint goes only if there was a hook, so one
// set by other means stays.
void Fixture::on_instruction(uint32_t address, std::function<void()> hook) {
  cpu::Arm7tdmi& core = machine().cpu();
  if (hook) {
    instruction_hooks_[address] = std::move(hook);
    core.add_breakpoint(address);
  } else if (instruction_hooks_.erase(address)) {
    core.remove_breakpoint(address);
  }
}

Fixture::CallResult Fixture::call(const std::string& function, std::initializer_list<uint32_t> args,
                                  sim::Time limit) {
  return call(symbol(function), args, limit);
}

// Follows the ARM procedure call standard: four arguments in r0 to r3, the rest on an 8-byte
// aligned stack, the result in r0. Bit 0 of address selects Thumb state.
Fixture::CallResult Fixture::call(uint32_t address, std::initializer_list<uint32_t> args,
                                  sim::Time limit) {
  cpu::Arm7tdmi& core = machine().cpu();
  const bool thumb = address & 1;
  const uint32_t mask_bits = core.cpsr() & (cpu::psr::I | cpu::psr::F);
  // The mode is set before the registers, since r13 and r14 are banked by mode. The interrupt
  // masks stay as they were; the condition flags are cleared.
  core.set_cpsr(static_cast<uint32_t>(cpu::Mode::Supervisor) | mask_bits | (thumb ? cpu::psr::T : 0));

  const std::vector<uint32_t> values(args);
  const size_t stacked = values.size() > 4 ? values.size() - 4 : 0;
  // Six arguments put two on the stack, 8 bytes down; five need 4 bytes, which the rounding makes
  // 8 as well. Either way values[4] lies at sp, where the callee expects it.
  const uint32_t sp = (supervisor_sp_ - static_cast<uint32_t>(4 * stacked)) & ~7u;
  for (size_t i = 0; i < stacked; ++i) write32(sp + static_cast<uint32_t>(4 * i), values[4 + i]);
  for (int r = 0; r < 4; ++r) core.set_reg(r, static_cast<size_t>(r) < values.size() ? values[r] : 0);
  core.set_reg(13, sp);
  core.set_reg(14, kReturnAddress);
  core.set_reg(15, address & ~1u);
  // A parked core may have its clock stopped and would not start on the function.
  machine().set_idle(false);

  trap_->set_mode(ReturnTrap::Mode::EndCall);
  const sim::Time start = now();
  // Saturates, because a limit of kNever added to a start above 0 would overflow.
  const sim::Time end = limit > sim::kNever - start ? sim::kNever : start + limit;
  run_to(end);
  CallResult result;
  // Read before Park is set, which clears the hit. False means the time ran out: r0 is then just
  // what the register held, and the next run carries on inside the function.
  result.returned = trap_->hit();
  result.r0 = core.reg(0);
  result.elapsed = now() - start;
  trap_->set_mode(ReturnTrap::Mode::Park);
  return result;
}

void Fixture::set_interrupts(bool irq, bool fiq) {
  cpu::Arm7tdmi& core = machine().cpu();
  uint32_t cpsr = core.cpsr() & ~(cpu::psr::I | cpu::psr::F);
  // A set bit in the CPSR masks the interrupt, hence the inversion.
  if (!irq) cpsr |= cpu::psr::I;
  if (!fiq) cpsr |= cpu::psr::F;
  core.set_cpsr(cpsr);
}

void Fixture::run_for(sim::Time duration) { run_to(now() + duration); }

bool Fixture::run_until_output(std::string_view text, sim::Time limit) {
  // Searches everything received so far, so text already printed, or an empty text, succeeds
  // without running the machine.
  if (uart0_.find(text) != std::string::npos) return true;
  wanted_output_ = std::string(text);
  output_found_ = false;
  run_to(now() + limit);
  const bool found = output_found_;
  wanted_output_.clear();
  output_found_ = false;
  return found;
}

void Fixture::feed_uart0(std::string_view bytes, sim::Time at) {
  feeds_.push_back(std::make_unique<Feed>(*this, bytes));
  if (at <= now())
    feeds_.back()->send(*this);
  else
    machine().scheduler().schedule(feeds_.back()->event, at);
}

// A time that is not in the future runs the action inside this call, and nothing is stored.
void Fixture::at(sim::Time when, std::function<void()> action) {
  if (when <= now()) {
    action();
    return;
  }
  actions_.push_back(std::make_unique<Action>(std::move(action)));
  machine().scheduler().schedule(actions_.back()->event, when);
}

// Press and release are separate actions. If both times have passed, both happen here with no
// simulated time between them; key() and button() work alike.
void Fixture::touch(int x, int y, sim::Time when, sim::Time length) {
  at(when, [this, x, y] { board_->touch_down(x, y); });
  at(when + length, [this] { board_->touch_up(); });
}

void Fixture::key(uint8_t scancode, sim::Time when, sim::Time length) {
  at(when, [this, scancode] { board_->key_down(scancode); });
  at(when + length, [this, scancode] { board_->key_up(scancode); });
}

void Fixture::button(board::Button button, sim::Time when, sim::Time length) {
  at(when, [this, button] { board_->button_down(button); });
  at(when + length, [this, button] { board_->button_up(button); });
}

uint32_t Fixture::read32(uint32_t address) const {
  uint32_t value = 0;
  if (!board_->machine().bus().peek(address, cpu::Width::Word, value))
    throw std::runtime_error("Fixture: nothing to read at " + hex(address));
  return value;
}

uint16_t Fixture::read16(uint32_t address) const {
  uint32_t value = 0;
  if (!board_->machine().bus().peek(address, cpu::Width::Half, value))
    throw std::runtime_error("Fixture: nothing to read at " + hex(address));
  return static_cast<uint16_t>(value);
}

uint8_t Fixture::read8(uint32_t address) const {
  uint32_t value = 0;
  if (!board_->machine().bus().peek(address, cpu::Width::Byte, value))
    throw std::runtime_error("Fixture: nothing to read at " + hex(address));
  return static_cast<uint8_t>(value);
}

// The whole range must be memory; a size of 0 gives an empty vector without asking the bus.
std::vector<uint8_t> Fixture::read_bytes(uint32_t address, size_t size) const {
  std::vector<uint8_t> bytes(size);
  if (size && !board_->machine().bus().read_memory(address, bytes.data(), size))
    throw std::runtime_error("Fixture: " + std::to_string(size) + " bytes at " + hex(address) +
                             " are not all memory");
  return bytes;
}

// max_size includes the terminator: a text of 7 characters needs at least 8.
std::string Fixture::read_string(uint32_t address, size_t max_size) const {
  std::string text;
  for (size_t i = 0; i < max_size; ++i) {
    const uint8_t c = read8(address + static_cast<uint32_t>(i));
    if (c == 0) return text;
    text += static_cast<char>(c);
  }
  throw std::runtime_error("Fixture: no NUL within " + std::to_string(max_size) + " bytes at " + hex(address));
}

void Fixture::write_bytes(uint32_t address, std::span<const uint8_t> bytes) {
  if (!bytes.empty() && !machine().bus().poke_memory(address, bytes.data(), bytes.size()))
    throw std::runtime_error("Fixture: " + std::to_string(bytes.size()) + " bytes at " + hex(address) +
                             " are not all memory");
}

void Fixture::write_bytes(uint32_t address, std::string_view bytes) {
  write_bytes(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Fixture::write32(uint32_t address, uint32_t value) {
  // Little-endian whatever the host is: 0x12345678 is stored as 78 56 34 12.
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  write_bytes(address, b);
}

void Fixture::write16(uint32_t address, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  write_bytes(address, b);
}

void Fixture::write8(uint32_t address, uint8_t value) { write_bytes(address, std::span<const uint8_t>(&value, 1)); }

uint32_t Fixture::scratch(size_t size) {
  // Rounds up to a multiple of 8: with 13 bytes used, 20 & ~7 gives 16.
  const uint32_t offset = (scratch_used_ + 7) & ~7u;
  if (size > kScratchSize - offset)
    throw std::runtime_error("Fixture: scratch memory used up (" + std::to_string(kScratchSize) +
                             " bytes; clear_scratch() frees it)");
  scratch_used_ = offset + static_cast<uint32_t>(size);
  const uint32_t address = kScratchBase + offset;
  write_bytes(address, std::vector<uint8_t>(size, 0));
  return address;
}

uint32_t Fixture::scratch_string(std::string_view text) {
  // The extra byte stays zero from scratch() and ends the string.
  const uint32_t address = scratch(text.size() + 1);
  write_bytes(address, text);
  return address;
}

// Accepts three spellings: for register UTXH of device uart0 they are UTXH, UTXH0 and uart0.UTXH.
// The bare name matches that register in every device that has it. Returns copies in the order of
// the log.
std::vector<Fixture::RegisterWrite> Fixture::writes_to(std::string_view name) const {
  std::vector<RegisterWrite> found;
  for (const RegisterWrite& w : writes_) {
    if (w.name.empty()) continue;
    // The manual's names carry the channel ("UTXH0") where the block's do not ("uart0", "UTXH").
    const char channel = w.device.empty() ? 0 : w.device.back();
    const bool numbered = channel >= '0' && channel <= '9' && name == w.name + channel;
    if (w.name == name || numbered || (w.device + "." + w.name) == name) found.push_back(w);
  }
  return found;
}

}  // namespace ev40::host
