/*
 * Records chosen signals of the simulated board as wires in a VCD file. Opening declares the wires
 * of each chosen scope with their present levels, hangs a listener on the matching device and then
 * opens the file; from there on the listeners turn device state into dated changes for the writer.
 * Some changes are dated ahead of the present, so they wait in the writer and go out only up to a
 * horizon before which nothing new can be reported. LCD frames are not reported one by one but
 * worked out from the controller's timing whenever the record has to be complete up to some time.
 * finish() adds the last of them and ends the record at the present time, and the destructor takes
 * the listeners off the board.
 */
#include "host/observe/logic_analyzer.h"

#include <algorithm>

#include "soc/interrupt_sources.h"

namespace ev40::host {

namespace {

// A read of the keypad's buffer is a byte on bank 3, Tacc 4 clocks (s3cev40.cpp's wait states):
// the rows it selects are driven for that long.
constexpr uint64_t kKeypadByteCycles = 4;
// Changes wait in the writer until this many have gathered, then go out up to the horizon.
constexpr size_t kFlushAt = 8192;
// LCD frames are written in batches of this many at most.
constexpr int kFramesPerBatch = 1024;

// "row0", "t5": a wire of a numbered set.
std::string numbered(const char* stem, int n) {
  std::string name = stem;
  // Gives one digit, so n has to be 0 to 9.
  name += static_cast<char>('0' + n);
  return name;
}

// The stem and the source's name in lower case: "pending_eint0".
std::string by_source(const char* stem, int source) {
  std::string name = stem;
  // Only ASCII letters are changed, and by hand, so the wire names do not depend on the locale.
  for (const char* c = soc::InterruptController::source_name(static_cast<unsigned>(source)); *c; ++c)
    name += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
  return name;
}

// The core's modes, each a wire of the cpu scope.
struct ModeWire {
  // The value of the mode field in the CPSR.
  uint32_t bits;
  const char* name;
};
// modes_ is indexed in step with this table, so its order ties each name to its wire and it needs
// an entry for each of the kModes.
constexpr ModeWire kModeWires[] = {{0x10, "mode_usr"}, {0x11, "mode_fiq"}, {0x12, "mode_irq"}, {0x13, "mode_svc"},
                                   {0x17, "mode_abt"}, {0x1b, "mode_und"}, {0x1f, "mode_sys"}};

}  // namespace

// These names are matched as text by parse_vcd_lines() and by the tests in open(), so a scope
// added in one place needs the other.
const std::vector<std::string>& vcd_scopes() {
  static const std::vector<std::string> scopes = {"uart0", "leds",  "buttons", "keypad", "touch",
                                                  "segments", "intc", "timers", "lcd", "cpu"};
  return scopes;
}

// Splits at commas and stops at the first unknown name, leaving those before it in `lines`. An
// empty text, or a comma at the end as in "uart0,", yields an empty name and is refused. A name
// given twice is kept twice, which does no harm because the list is only searched.
bool parse_vcd_lines(const std::string& text, std::vector<std::string>& lines, std::string& why) {
  lines.clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string name = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const auto& scopes = vcd_scopes();
    if (std::find(scopes.begin(), scopes.end(), name) == scopes.end()) {
      why = "'" + name + "' is not a group of lines; they are";
      for (const std::string& scope : scopes) why += " " + scope;
      return false;
    }
    lines.push_back(name);
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

LogicAnalyzer::LogicAnalyzer(board::S3cev40& board, uint64_t limit, bool vectors)
    : board_(board), writer_(limit), vectors_(vectors) {}

// The wires are declared before the writer opens its file, as a VCD file lists its variables ahead
// of the first change. The analyzer keeps a reference to the board, which must outlive it.
std::unique_ptr<LogicAnalyzer> LogicAnalyzer::open(board::S3cev40& board, const VcdChoice& choice,
                                                   std::function<void(const std::string&)> note,
                                                   std::string& why) {
  std::unique_ptr<LogicAnalyzer> a(new LogicAnalyzer(board, choice.limit, choice.vectors));
  const auto& lines = choice.lines;
  if (a->wants(lines, "uart0")) a->watch_uart();
  a->watch_parts(a->wants(lines, "leds"), a->wants(lines, "buttons"), a->wants(lines, "keypad"),
                 a->wants(lines, "touch"), a->wants(lines, "segments"));
  if (a->wants(lines, "intc")) a->watch_intc();
  if (a->wants(lines, "timers")) a->watch_timers();
  if (a->wants(lines, "lcd")) a->watch_lcd();
  if (a->wants(lines, "cpu")) a->watch_cpu();
  // The callback and the path are captured by value: the limit may be reached long after this call
  // has returned and `choice` is gone.
  a->writer_.set_limit_listener([note = std::move(note), path = choice.path](sim::Time at) {
    if (!note) return;
    std::string line = "--vcd ";
    line += path;
    line += ": the file reached its size limit at ";
    line += sim::format_time(at);
    line += " of virtual time; the lines after that are not in it";
    note(line);
  });
  // On failure the analyzer is destroyed here, and its destructor removes the listeners already
  // set.
  if (!a->writer_.open(choice.path, board.machine().now(), why)) return nullptr;
  return a;
}

// The listeners hold a bare `this`, so none may stay behind. The flags restrict the clearing to
// devices this object watched, so that a listener set by someone else on another device survives.
LogicAnalyzer::~LogicAnalyzer() {
  sim::Machine& m = board_.machine();
  if (watching_uart_) board_.uart0().set_frame_listener(nullptr);
  if (watching_parts_) board_.set_parts_listener(nullptr);
  if (watching_keypad_) board_.keypad().set_read_listener(nullptr);
  if (watching_intc_) board_.intc().remove_lines_listener(intc_listener_);
  if (watching_timers_) {
    board_.timers().set_end_listener(nullptr);
    board_.timers().set_counting_listener(nullptr);
  }
  if (watching_lcd_) board_.lcd().set_timing_listener(nullptr);
  if (watching_cpu_) {
    m.cpu().set_state_listener(nullptr);
    m.set_skip_listener(nullptr);
  }
}

// An empty list selects every scope.
bool LogicAnalyzer::wants(const std::vector<std::string>& lines, const char* scope) const {
  return lines.empty() || std::find(lines.begin(), lines.end(), scope) != lines.end();
}

// The wire starts out remembering its declared level, so the first report of that same level is
// not written as a change.
LogicAnalyzer::Wire LogicAnalyzer::declare(const char* scope, const std::string& name, int width,
                                           uint32_t initial) {
  return {writer_.declare(scope, name, width, initial), initial};
}

// The bits get a wire each in any case, the whole value only if vectors were asked for. With a
// width of 8 and an initial value of 0x05, the wires of bits 0 and 2 start at 1.
void LogicAnalyzer::declare_register(const char* scope, const char* name, int width, uint32_t initial,
                                     Wire& vector, Wire* bits, const std::function<std::string(int)>& name_of) {
  if (vectors_) vector = declare(scope, name, width, initial);
  for (int bit = 0; bit < width; ++bit) bits[bit] = declare(scope, name_of(bit), 1, (initial >> bit) & 1);
}

// The vector may be undeclared; set() then passes over it.
void LogicAnalyzer::set_register_now(Wire& vector, Wire* bits, int width, uint32_t value) {
  set_now(vector, value);
  for (int bit = 0; bit < width; ++bit) set_now(bits[bit], (value >> bit) & 1);
}

// Compares with the value last handed in, whatever its date, so a wire's changes have to be handed
// over in order of time.
void LogicAnalyzer::set(Wire& wire, uint32_t value, sim::Time at) {
  if (wire.signal < 0 || wire.value == value) return;  // not recorded, or no change
  wire.value = value;
  writer_.change(wire.signal, at, value);
  flush_if_full();
}

// Dated by change_time(), which horizon() also starts from, so a change made here is not older
// than what a flush has let out.
void LogicAnalyzer::set_now(Wire& wire, uint32_t value) { set(wire, value, board_.machine().change_time()); }

void LogicAnalyzer::flush_if_full() {
  if (writer_.waiting() >= kFlushAt) flush();
}

// Nothing reported from here on is dated before the horizon: the devices report at now() or,
// within an event, from the time the event was due; events still to come are due later.
sim::Time LogicAnalyzer::horizon() {
  // The earlier of the two counts because an event can be overdue: with change_time() at 500 and
  // the next event due at 450, that event's changes may still be dated from 450, so the horizon is
  // 450.
  sim::Machine& m = board_.machine();
  return std::min(m.change_time(), m.scheduler().next_time());
}

// The LCD's pulses go in first. Added after the writer has let out the changes up to `until`, they
// would come too late for their place in time.
void LogicAnalyzer::flush() {
  const sim::Time until = horizon();
  frames_until(until);
  writer_.flush(until);
}

bool LogicAnalyzer::finish(std::string& why) {
  // frames_until() leaves out its bound, so end + 1 is what includes a frame starting exactly at
  // the end.
  const sim::Time end = board_.machine().now();
  frames_until(end + 1);
  return writer_.finish(end, why);
}

// --- UART0 --------------------------------------------------------------------------------------

void LogicAnalyzer::watch_uart() {
  // Both lines start at 1, the idle level of a UART.
  watching_uart_ = true;
  txd_ = declare("uart0", "txd", 1, 1);
  rxd_ = declare("uart0", "rxd", 1, 1);
  board_.uart0().set_frame_listener([this](const soc::UartFrame& f) { on_uart_frame(f); });
}

// A frame arrives whole, and its edges are dated ahead from its start. They go straight to the
// writer, past set(): each frame ends in a stop bit at 1, so the next start bit is a real change
// without the wire's value being tracked.
void LogicAnalyzer::on_uart_frame(const soc::UartFrame& f) {
  const Signal line = f.pin == soc::UartFrame::Pin::Txd ? txd_.signal : rxd_.signal;
  // A frame broken off takes back its edges still waiting after f.start, and the line returns to
  // idle there.
  if (f.cut) {
    writer_.drop_after(line, f.start);
    writer_.change(line, f.start, 1);
    return;
  }
  // The low two bits of ulcon give the word length, 0 for 5 bits up to 3 for 8.
  const int data_bits = 5 + static_cast<int>(f.ulcon & 3);
  const uint32_t parity = (f.ulcon >> 3) & 7;  // 0xx none, 100 odd, 101 even, 110 one, 111 zero
  const int stop_bits = (f.ulcon & 4) ? 2 : 1;
  // At most 12 are used: a start bit, 8 data bits, a parity bit and 2 stop bits.
  int levels[13];
  int n = 0;
  levels[n++] = 0;
  int ones = 0;
  // Data goes out lowest bit first; the ones are counted along the way for the parity.
  for (int i = 0; i < data_bits; ++i) {
    levels[n] = (f.byte >> i) & 1;
    ones += levels[n++];
  }
  if (parity & 4) {
    switch (parity) {
      // Odd parity makes the number of ones odd with the parity bit included: 0x41 has two ones,
      // so the bit is 1 here and 0 for even parity.
      case 4: levels[n++] = (ones & 1) ? 0 : 1; break;
      case 5: levels[n++] = ones & 1; break;
      case 6: levels[n++] = 1; break;
      default: levels[n++] = 0; break;
    }
  }
  for (int i = 0; i < stop_bits; ++i) levels[n++] = 1;
  const sim::Machine& m = board_.machine();
  // Only level changes are written. 0x41 with 8 data bits, no parity and one stop bit is 0 1 0 0 0
  // 0 0 1 0 1, giving changes at bits 0, 1, 2, 7, 8 and 9. Each time is converted from the frame's
  // start, so rounding does not add up from bit to bit.
  for (int i = 0; i < n; ++i)
    if (i == 0 || levels[i] != levels[i - 1])
      writer_.change(line, f.start + m.cycles_to_time(static_cast<uint64_t>(i) * f.cycles_per_bit), levels[i]);
  flush_if_full();
}

// --- The board's parts --------------------------------------------------------------------------

void LogicAnalyzer::watch_parts(bool leds, bool buttons, bool keypad, bool touch, bool segments) {
  if (leds) {
    led_left_ = declare("leds", "left_led", 1, board_.leds().left);
    led_right_ = declare("leds", "right_led", 1, board_.leds().right);
  }
  if (buttons) {
    button_left_ = declare("buttons", "left_button", 1, board_.button_pressed(board::Button::Left));
    button_right_ = declare("buttons", "right_button", 1, board_.button_pressed(board::Button::Right));
  }
  if (keypad) {
    watching_keypad_ = true;
    for (int i = 0; i < 4; ++i) rows_[i] = declare("keypad", numbered("row", i), 1, 0);
    for (int i = 0; i < 4; ++i) cols_[i] = declare("keypad", numbered("col", i), 1, 0);
    key_held_ = declare("keypad", "key_held", 1, board_.keypad().held() != 0);
    board_.keypad().set_read_listener([this](uint32_t offset) { on_keypad_read(offset); });
  }
  if (touch) {
    const board::TouchPanel::Drive d = board_.touch_panel().drive();
    touch_drive_[0] = declare("touch", "x_ref", 1, d.x_ref);
    touch_drive_[1] = declare("touch", "x_ground", 1, d.x_ground);
    touch_drive_[2] = declare("touch", "y_ref", 1, d.y_ref);
    touch_drive_[3] = declare("touch", "y_ground", 1, d.y_ground);
    touched_ = declare("touch", "touched", 1, board_.touch_panel().pressed());
  }
  if (segments)
    declare_register("segments", "latch", 8, board_.segments(), latch_, latch_bits_,
                     [](int bit) { return numbered("bit", bit); });
  // One listener serves all five groups, so it is set once, after the wires are declared.
  watching_parts_ = leds || buttons || keypad || touch || segments;
  if (watching_parts_) board_.set_parts_listener([this] { on_parts(); });
}

// The listener does not say which part changed, so each recorded one is read again and set() drops
// those that stayed the same. key_held_ needs no test of its own, as set() ignores an undeclared
// wire.
void LogicAnalyzer::on_parts() {
  if (led_left_.signal >= 0) {
    set_now(led_left_, board_.leds().left);
    set_now(led_right_, board_.leds().right);
  }
  if (button_left_.signal >= 0) {
    set_now(button_left_, board_.button_pressed(board::Button::Left));
    set_now(button_right_, board_.button_pressed(board::Button::Right));
  }
  set_now(key_held_, board_.keypad().held() != 0);
  if (touched_.signal >= 0) {
    const board::TouchPanel::Drive d = board_.touch_panel().drive();
    set_now(touch_drive_[0], d.x_ref);
    set_now(touch_drive_[1], d.x_ground);
    set_now(touch_drive_[2], d.y_ref);
    set_now(touch_drive_[3], d.y_ground);
    set_now(touched_, board_.touch_panel().pressed());
  }
  // Tests a bit's wire and not latch_, which is declared only when vectors are recorded.
  if (latch_bits_[0].signal >= 0) set_register_now(latch_, latch_bits_, 8, board_.segments());
}

// A read is a short pulse, not a state: both edges are written at once, the falling one dated
// kKeypadByteCycles ahead.
void LogicAnalyzer::on_keypad_read(uint32_t offset) {
  const sim::Machine& m = board_.machine();
  const sim::Time start = m.now();
  const sim::Time end = start + m.cycles_to_time(kKeypadByteCycles);
  // Columns read low when sensed, hence the inversion. Column c is bit 3 - c: a low nibble of 0xB
  // becomes 0x4, which is col1.
  const uint8_t sensed = static_cast<uint8_t>(~board_.keypad().row_byte(offset) & 0xf);
  for (int row = 0; row < 4; ++row) {
    // Rows 0 to 3 follow address bits 1 to 4. Offset 0x1c has only bit 1 of these low and drives
    // row0 alone; offset 0 drives all four.
    if (offset & (2u << row)) continue;  // address bit row + 1 high: not driven
    set(rows_[row], 1, start);
    set(rows_[row], 0, end);
  }
  for (int c = 0; c < 4; ++c) {
    if (!(sensed & (1u << (3 - c)))) continue;
    set(cols_[c], 1, start);
    set(cols_[c], 0, end);
  }
}

// --- The chip's blocks --------------------------------------------------------------------------

void LogicAnalyzer::watch_intc() {
  watching_intc_ = true;
  const soc::InterruptController& intc = board_.intc();
  const cpu::Arm7tdmi& cpu = board_.machine().cpu();
  declare_register("intc", "pending", soc::irq::kSourceCount, intc.pending(), pending_, pending_bits_,
                   [](int bit) { return by_source("pending_", bit); });
  // One bit wider than pending, for the global mask bit, which has no source to take a name from.
  declare_register("intc", "mask", soc::irq::kSourceCount + 1, intc.mask(), mask_, mask_bits_, [](int bit) {
    return bit == soc::irq::kGlobalMaskBit ? std::string("mask_global") : by_source("mask_", bit);
  });
  irq_ = declare("intc", "irq", 1, cpu.irq_line());
  fiq_ = declare("intc", "fiq", 1, cpu.fiq_line());
  // The id is kept because the destructor needs it to remove this listener and no other.
  intc_listener_ = board_.intc().add_lines_listener([this] { on_intc(); });
}

// The request lines are read from the core and the registers from the controller, so one report
// updates both sides at the same time stamp.
void LogicAnalyzer::on_intc() {
  const cpu::Arm7tdmi& cpu = board_.machine().cpu();
  set_register_now(pending_, pending_bits_, soc::irq::kSourceCount, board_.intc().pending());
  set_register_now(mask_, mask_bits_, soc::irq::kSourceCount + 1, board_.intc().mask());
  set_now(irq_, cpu.irq_line());
  set_now(fiq_, cpu.fiq_line());
}

void LogicAnalyzer::watch_timers() {
  watching_timers_ = true;
  soc::PwmTimers& timers = board_.timers();
  for (int n = 0; n < soc::PwmTimers::kTimers; ++n) timers_[n] = declare("timers", numbered("t", n), 1, 0);
  for (int n = 0; n < soc::PwmTimers::kTimers; ++n)
    counting_[n] = declare("timers", numbered("t", n) + "_counting", 1, timers.counting(n));
  // The wire starts at 0 and flips at each end reported, so a full period on it spans two of the
  // timer's counts. The date is the one the timer passes, not the time of the call.
  timers.set_end_listener([this](int n, sim::Time at) { set(timers_[n], timers_[n].value ^ 1, at); });
  timers.set_counting_listener([this] { on_timers_counting(); });
}

void LogicAnalyzer::on_timers_counting() {
  for (int n = 0; n < soc::PwmTimers::kTimers; ++n) set_now(counting_[n], board_.timers().counting(n));
}

void LogicAnalyzer::watch_lcd() {
  watching_lcd_ = true;
  frame_ = declare("lcd", "frame", 1, 0);
  // The timing is kept as a copy, so that frames up to a later change can still be worked out from
  // the values they ran with.
  lcd_timing_ = board_.lcd().frame_timing();
  next_frame_ = lcd_timing_.next_start(board_.machine().now());
  board_.lcd().set_timing_listener([this] { on_lcd_timing(); });
}

void LogicAnalyzer::on_lcd_timing() {
  const sim::Time now = board_.machine().now();
  // Has to come before the new timing is read: the frames up to now belong to the old one.
  frames_until(now);
  lcd_timing_ = board_.lcd().frame_timing();
  next_frame_ = lcd_timing_.next_start(now);
}

// Writes a pulse one line long for each frame starting before `end`, `end` itself excluded.
// next_frame_ carries on from call to call, so no frame is written twice.
void LogicAnalyzer::frames_until(sim::Time end) {
  if (!watching_lcd_) return;
  const sim::Time line = lcd_timing_.line_time();
  int batch = 0;
  while (next_frame_ < end) {
    writer_.change(frame_.signal, next_frame_, 1);
    writer_.change(frame_.signal, next_frame_ + line, 0);
    // The + 1 steps past the frame just written, which would otherwise be found again.
    next_frame_ = lcd_timing_.next_start(next_frame_ + 1);
    if (++batch == kFramesPerBatch) {
      // A long stretch without a flush can hold very many frames, so they go out in batches. Other
      // wires may have changes waiting beyond the next frame, so the flush stops at next_frame_
      // even if the horizon is later. It calls the writer directly, since flush() would come back
      // into this function.
      writer_.flush(std::min(next_frame_, horizon()));
      batch = 0;
    }
  }
}

void LogicAnalyzer::watch_cpu() {
  watching_cpu_ = true;
  sim::Machine& m = board_.machine();
  const uint32_t mode = m.cpu().cpsr() & cpu::psr::kModeMask;
  if (vectors_) mode_ = declare("cpu", "mode", 5, mode);
  // At most one of these wires is 1, the one whose bits equal the mode field.
  for (int i = 0; i < kModes; ++i) modes_[i] = declare("cpu", kModeWires[i].name, 1, mode == kModeWires[i].bits);
  thumb_ = declare("cpu", "thumb", 1, m.cpu().thumb());
  waiting_ = declare("cpu", "waiting", 1, 0);
  m.cpu().set_state_listener([this] { on_cpu_state(); });
  // A skip is reported as a span with both its ends, so `waiting` takes its two dates from the
  // arguments and not from the machine's clock.
  m.set_skip_listener([this](sim::Time from, sim::Time to) {
    set(waiting_, 1, from);
    set(waiting_, 0, to);
  });
}

// Entering irq mode from user mode drops mode_usr and raises mode_irq at the same time. A mode
// value missing from the table leaves all of these wires at 0, and only the vector, if recorded,
// shows it.
void LogicAnalyzer::on_cpu_state() {
  const cpu::Arm7tdmi& cpu = board_.machine().cpu();
  const uint32_t mode = cpu.cpsr() & cpu::psr::kModeMask;
  set_now(mode_, mode);
  for (int i = 0; i < kModes; ++i) set_now(modes_[i], mode == kModeWires[i].bits);
  set_now(thumb_, cpu.thumb());
}

}  // namespace ev40::host
