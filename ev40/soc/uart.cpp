// UART channel of the S3C44B0X (S3C44B0X manual, chapter "UART"; registers at 0x01d00000 and
// 0x01d04000).
//
// Modelled: ULCON (word length, parity, stop bits: the frame length), UCON (receive and
// transmit modes, pulse or level requests, receive time-out, error interrupt, loop-back),
// UFCON (FIFO enable, the two self-clearing FIFO resets, trigger levels), UMCON and UMSTAT
// (stored; the host is always ready to receive, so CTS reads active), UTRSTAT, UERSTAT (cleared
// by reading), UFSTAT, UTXH, URXH and UBRDIV.
//
// Timing. A frame is start + 5..8 data + parity + 1 or 2 stop bits, each bit (UBRDIV + 1) x 16
// MCLK cycles: 10 bits of 35 x 16 cycles at 64 MHz for 8N1 with UBRDIV 34 (114,286 baud,
// 87.5 us a byte). Only the end of the frame under way is scheduled, in each direction. A frame
// keeps the length it had when it started: a change of ULCON, UBRDIV or MCLK applies from the
// next frame. While MCLK is held (the PLL locking) the frame being sent and the receive
// time-out stand still and end that much later (the frame listener is not told of the pause);
// the host's bytes arrive at their own times.
//
// Choices where the manual is unclear or silent:
// - The receive and transmit mode fields select who serves the buffers (interrupt/polling or
//   DMA) and gate this channel's interrupt requests; they do not stop the line. Bytes that
//   arrive with the receive mode at 0 still enter the buffer, and the CPU may send in any mode.
//   The DMA request modes raise no interrupt (the DMA blocks are not modelled).
// - Buffers: 16 bytes each way with UFCON bit 0 set, otherwise one holding register each way.
//   Changing the FIFO enable empties both buffers (not the shifter). A byte written to UTXH with
//   the buffer full is lost. A byte that completes its frame with the receive buffer full is
//   lost, the FIFO keeps its contents, UERSTAT bit 0 (overrun) is set, and INT_UERR01 is
//   requested when UCON bit 6 is set. Frame, parity and break errors never occur on this line.
// - UFSTAT reports the FIFOs: counts in bits 3..0 (receive) and 7..4 (transmit), which read 0
//   for a full FIFO, with the full flags in bits 8 and 9. Without FIFOs it reads 0; UTRSTAT
//   then tells the state of the holding registers.
// - UTRSTAT: bit 0 receive buffer not empty, bit 1 transmit buffer (FIFO or holding register)
//   empty, bit 2 that and the shifter idle.
// - Reading URXH with nothing received returns the last byte read again.
// - Interrupt requests, while the direction's mode field is 01. Receive condition: FIFO count
//   at or above the trigger level (4, 8, 12, 16), or, without FIFOs, a byte held. Transmit
//   condition: FIFO count at or below the trigger level (empty, 4, 8, 12), or, without FIFOs,
//   the holding register free. Pulse type (UCON bits 8/9 clear): one request on each change of
//   the condition from false to true (so with the trigger "empty", each time the FIFO hands its
//   last byte to the shifter; changing UCON alone raises none). Level type: the source is held
//   active at the controller while the condition is true.
// - Receive time-out (UCON bit 7, FIFO mode): one request when the FIFO holds data and three
//   frame times have passed since the last byte arrived or was read.
// - Send break (UCON bit 4) reads back 0 at once and sends nothing to the host. Loop-back
//   (UCON bit 5) hands each transmitted byte to this channel's own receiver at the end of its
//   frame instead of to the host; the host's bytes are lost meanwhile. Infra-red mode and
//   automatic flow control change nothing on this line.
// - UBRDIV's reset value is undefined in the manual; it resets to 0 here.
// - reset() returns the registers and the buffers to their reset state and drops the frame
//   being sent; the bytes the host has put on the line keep arriving.
#include "soc/uart.h"

#include <algorithm>
#include <array>

#include "sim/register_lanes.h"
#include "sim/register_table.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::soc {

namespace {

constexpr uint32_t kUconSendBreak = 1u << 4;
constexpr uint32_t kUconLoopback = 1u << 5;
constexpr uint32_t kUconErrorInterrupt = 1u << 6;
constexpr uint32_t kUconRxTimeout = 1u << 7;
constexpr uint32_t kUconRxLevel = 1u << 8;
constexpr uint32_t kUconTxLevel = 1u << 9;
constexpr uint32_t kModeInterrupt = 1;  // interrupt request or polling

constexpr std::array<size_t, 4> kRxTrigger = {4, 8, 12, 16};
constexpr std::array<size_t, 4> kTxTrigger = {0, 4, 8, 12};

}  // namespace

Uart::Uart(sim::Machine& machine, InterruptController& interrupts, int channel)
    : machine_(machine),
      interrupts_(interrupts),
      channel_(channel),
      rx_source_(channel == 0 ? irq::kUrxd0 : irq::kUrxd1),
      tx_source_(channel == 0 ? irq::kUtxd0 : irq::kUtxd1),
      err_source_(irq::kUerr01),
      tx_done_(channel == 0 ? "uart0.tx_frame" : "uart1.tx_frame",
               [this](sim::Time late) { on_tx_done(late); }),
      rx_arrival_(channel == 0 ? "uart0.rx_frame" : "uart1.rx_frame",
                  [this](sim::Time late) { on_rx_arrival(late); }),
      rx_timeout_(channel == 0 ? "uart0.rx_timeout" : "uart1.rx_timeout",
                  [this](sim::Time late) { on_rx_timeout(late); }) {
  machine_.add_mclk_hold_listener([this](sim::Time length) {
    for (sim::Event* e : {&tx_done_, &rx_timeout_})
      if (e->pending()) machine_.scheduler().schedule(*e, e->when() + length);
  });
}

void Uart::reset() {
  if (shifting_) tell_frame(UartFrame::Pin::Txd, machine_.now(), 0, true);
  ulcon_ = ucon_ = ufcon_ = umcon_ = uerstat_ = ubrdiv_ = 0;
  rx_fifo_.clear();
  tx_fifo_.clear();
  rx_last_ = 0;
  shifting_ = false;
  machine_.scheduler().cancel(tx_done_);
  machine_.scheduler().cancel(rx_timeout_);
  update_interrupts();
}

void Uart::tell_frame(UartFrame::Pin pin, sim::Time start, uint8_t byte, bool cut) {
  if (!frame_listener_) return;
  frame_listener_({.pin = pin, .start = start, .byte = byte, .ulcon = ulcon_,
                   .cycles_per_bit = (uint64_t{ubrdiv_} + 1) * 16, .cut = cut});
}

sim::Time Uart::frame_time() const {
  const uint32_t data_bits = 5 + (ulcon_ & 3);
  const uint32_t parity_bits = (ulcon_ >> 5) & 1;
  const uint32_t stop_bits = (ulcon_ & 4) ? 2 : 1;
  const uint64_t bits = 1 + data_bits + parity_bits + stop_bits;
  return machine_.cycles_to_time(bits * (uint64_t{ubrdiv_} + 1) * 16);
}

// --- Registers ---

const char* Uart::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {
      {kUlcon, "ULCON"},     {kUcon, "UCON"},       {kUfcon, "UFCON"}, {kUmcon, "UMCON"},
      {kUtrstat, "UTRSTAT"}, {kUerstat, "UERSTAT"}, {kUfstat, "UFSTAT"}, {kUmstat, "UMSTAT"},
      {kUtxh, "UTXH"},       {kUrxh, "URXH"},       {kUbrdiv, "UBRDIV"},
  };
  return sim::register_at(kRegisters, offset);
}

uint32_t Uart::utrstat() const {
  uint32_t v = 0;
  if (!rx_fifo_.empty()) v |= 1;
  if (tx_fifo_.empty()) v |= 2;
  if (tx_fifo_.empty() && !shifting_) v |= 4;
  return v;
}

uint32_t Uart::ufstat() const {
  if (!fifo_mode()) return 0;
  const size_t rx = rx_fifo_.size(), tx = tx_fifo_.size();
  uint32_t v = static_cast<uint32_t>(rx & 0xf) | static_cast<uint32_t>(tx & 0xf) << 4;
  if (rx == kFifoDepth) v |= 1u << 8;
  if (tx == kFifoDepth) v |= 1u << 9;
  return v;
}

uint32_t Uart::register_value(uint32_t word) const {
  switch (word) {
    case kUlcon: return ulcon_;
    case kUcon: return ucon_;
    case kUfcon: return ufcon_;
    case kUmcon: return umcon_;
    case kUtrstat: return utrstat();
    case kUerstat: return uerstat_;
    case kUfstat: return ufstat();
    case kUmstat: return 1;  // CTS active, no change
    case kUrxh: return rx_fifo_.empty() ? rx_last_ : rx_fifo_.front();
    case kUbrdiv: return ubrdiv_;
    default: return 0;  // UTXH is write-only
  }
}

uint32_t Uart::peek(uint32_t offset, sim::Width width) const {
  return sim::read_lane(register_value(offset & ~3u), offset, width);
}

// Every register but UERSTAT (cleared by the read) and URXH (which takes a byte from the FIFO)
// changes only by a write, a frame's event or a byte from the host.
sim::Time Uart::read_steady_until(uint32_t offset, sim::Width) const {
  const uint32_t word = offset & ~3u;
  return word == kUerstat || word == kUrxh ? 0 : sim::kNever;
}

uint32_t Uart::read(uint32_t offset, sim::Width width) {
  const uint32_t value = peek(offset, width);
  switch (offset) {  // side effects belong to the register's low byte
    case kUerstat:
      uerstat_ = 0;
      break;
    case kUrxh:
      if (!rx_fifo_.empty()) {
        rx_last_ = rx_fifo_.front();
        rx_fifo_.pop_front();
        arm_rx_timeout(machine_.now());
        update_interrupts();
      }
      break;
    default:
      break;
  }
  return value;
}

void Uart::write(uint32_t offset, uint32_t value, sim::Width width) {
  const uint32_t word = offset & ~3u;
  if (word == kUtxh) {
    if (offset == kUtxh) push_tx(static_cast<uint8_t>(value));
    return;
  }
  write_register(word, sim::write_lane(register_value(word), offset, value, width));
}

void Uart::write_register(uint32_t word, uint32_t value) {
  switch (word) {
    case kUlcon:
      ulcon_ = value & 0x7f;
      break;
    case kUcon:
      ucon_ = value & 0x3ff & ~kUconSendBreak;
      arm_rx_timeout(machine_.now());
      update_interrupts();
      break;
    case kUfcon: {
      const bool was_fifo = fifo_mode();
      ufcon_ = value & 0xf1;
      if (was_fifo != fifo_mode()) {
        rx_fifo_.clear();
        tx_fifo_.clear();
      }
      if (value & 2) rx_fifo_.clear();
      if (value & 4) tx_fifo_.clear();
      arm_rx_timeout(machine_.now());
      update_interrupts();
      break;
    }
    case kUmcon:
      umcon_ = value & 0x11;
      break;
    case kUbrdiv:
      ubrdiv_ = value & 0xffff;
      break;
    default:
      break;  // status registers and URXH are read-only
  }
}

// --- Transmitter ---

void Uart::push_tx(uint8_t byte) {
  if (tx_fifo_.size() >= capacity()) return;  // lost
  tx_fifo_.push_back(byte);
  update_interrupts();
  if (!shifting_) {
    start_frame(machine_.now());
    update_interrupts();
  }
}

void Uart::start_frame(sim::Time start) {
  if (tx_fifo_.empty()) return;
  shift_byte_ = tx_fifo_.front();
  tx_fifo_.pop_front();
  shifting_ = true;
  machine_.scheduler().schedule(tx_done_, start + frame_time());
  tell_frame(UartFrame::Pin::Txd, start, shift_byte_);
}

void Uart::on_tx_done(sim::Time late) {
  const sim::Time at = machine_.now() - late;
  shifting_ = false;
  const uint8_t byte = shift_byte_;
  start_frame(at);
  update_interrupts();
  if (ucon_ & kUconLoopback)
    receive(byte, at);
  else if (host_receiver_)
    host_receiver_(byte);
}

// --- Receiver ---

bool Uart::host_send(uint8_t byte) {
  if (line_.size() >= kHostLineCapacity) return false;
  line_.push_back(byte);
  if (line_.size() == 1) {
    machine_.scheduler().schedule(rx_arrival_, machine_.now() + frame_time());
    tell_frame(UartFrame::Pin::Rxd, machine_.now(), byte);
  }
  return true;
}

void Uart::on_rx_arrival(sim::Time late) {
  const sim::Time at = machine_.now() - late;
  const uint8_t byte = line_.front();
  line_.pop_front();
  if (!line_.empty()) {
    machine_.scheduler().schedule(rx_arrival_, at + frame_time());
    tell_frame(UartFrame::Pin::Rxd, at, line_.front());
  }
  if (!(ucon_ & kUconLoopback)) receive(byte, at);
}

void Uart::receive(uint8_t byte, sim::Time at) {
  if (rx_fifo_.size() >= capacity()) {
    uerstat_ |= 1;  // overrun: the new byte is lost
    if (ucon_ & kUconErrorInterrupt) interrupts_.request(err_source_);
  } else {
    rx_fifo_.push_back(byte);
  }
  arm_rx_timeout(at);
  update_interrupts();
}

void Uart::arm_rx_timeout(sim::Time from) {
  if (fifo_mode() && (ucon_ & kUconRxTimeout) && (ucon_ & 3) == kModeInterrupt && !rx_fifo_.empty())
    machine_.scheduler().schedule(rx_timeout_, std::max(from, machine_.mclk_held_until()) + 3 * frame_time());
  else
    machine_.scheduler().cancel(rx_timeout_);
}

void Uart::on_rx_timeout(sim::Time) {
  if (fifo_mode() && (ucon_ & kUconRxTimeout) && (ucon_ & 3) == kModeInterrupt && !rx_fifo_.empty())
    interrupts_.request(rx_source_);
}

// --- Interrupt requests ---

void Uart::update_interrupts() {
  const bool rx_condition = fifo_mode() ? rx_fifo_.size() >= kRxTrigger[(ufcon_ >> 4) & 3]
                                        : !rx_fifo_.empty();
  const bool tx_condition = fifo_mode() ? tx_fifo_.size() <= kTxTrigger[(ufcon_ >> 6) & 3]
                                        : tx_fifo_.empty();
  const bool rx_enabled = (ucon_ & 3) == kModeInterrupt;
  const bool tx_enabled = ((ucon_ >> 2) & 3) == kModeInterrupt;

  if (rx_enabled && !(ucon_ & kUconRxLevel) && rx_condition && !rx_condition_)
    interrupts_.request(rx_source_);
  if (tx_enabled && !(ucon_ & kUconTxLevel) && tx_condition && !tx_condition_)
    interrupts_.request(tx_source_);
  rx_condition_ = rx_condition;
  tx_condition_ = tx_condition;

  const bool rx_level = rx_enabled && (ucon_ & kUconRxLevel) && rx_condition;
  const bool tx_level = tx_enabled && (ucon_ & kUconTxLevel) && tx_condition;
  if (rx_level != rx_level_) interrupts_.set_level(rx_source_, rx_level_ = rx_level);
  if (tx_level != tx_level_) interrupts_.set_level(tx_source_, tx_level_ = tx_level);
}

namespace {

void save_bytes(sim::StateWriter& w, const std::deque<uint8_t>& bytes) {
  w.u32(static_cast<uint32_t>(bytes.size()));
  for (uint8_t b : bytes) w.u8(b);
}

void restore_bytes(sim::StateReader& r, std::deque<uint8_t>& bytes, size_t limit) {
  bytes.resize(r.count(limit));
  for (uint8_t& b : bytes) b = r.u8();
}

}  // namespace

// The host's end of the line is saved too: bytes typed but not yet at the receiver.
void Uart::save(sim::StateWriter& w) const {
  w.begin_section(channel_ == 0 ? "urt0" : "urt1");
  for (uint32_t v : {ulcon_, ucon_, ufcon_, umcon_, uerstat_, ubrdiv_}) w.u32(v);
  save_bytes(w, rx_fifo_);
  save_bytes(w, tx_fifo_);
  w.u8(rx_last_);
  w.flag(shifting_);
  w.u8(shift_byte_);
  save_bytes(w, line_);
  for (bool v : {rx_condition_, tx_condition_, rx_level_, tx_level_}) w.flag(v);
  w.end_section();
}

void Uart::restore(sim::StateReader& r) {
  r.begin_section(channel_ == 0 ? "urt0" : "urt1");
  for (uint32_t* v : {&ulcon_, &ucon_, &ufcon_, &umcon_, &uerstat_, &ubrdiv_}) *v = r.u32();
  restore_bytes(r, rx_fifo_, kFifoDepth);
  restore_bytes(r, tx_fifo_, kFifoDepth);
  rx_last_ = r.u8();
  shifting_ = r.flag();
  shift_byte_ = r.u8();
  restore_bytes(r, line_, kHostLineCapacity);
  for (bool* v : {&rx_condition_, &tx_condition_, &rx_level_, &tx_level_}) *v = r.flag();
  r.end_section();
}

void Uart::add_events(std::vector<sim::Event*>& out) {
  for (sim::Event* e : {&tx_done_, &rx_arrival_, &rx_timeout_}) out.push_back(e);
}

}  // namespace ev40::soc
