#include "host/gdb/gdb_stub.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/display/screenshot.h"
#include "host/session/session.h"
#include "sim/time.h"

namespace ev40::host::gdb {

namespace {

constexpr unsigned kCpsrNumber = 25;  // the number gdb's ARM core feature gives the CPSR

// The registers beyond the current mode's, numbered from 26 on: the current mode's SPSR, each
// mode's SPSR, and each bank's r8-r14 (user and system mode share theirs; FIQ banks r8-r14, the
// other modes r13 and r14). `spsr` in user and system mode, which have none, reads as the CPSR.
struct BankedRegister {
  const char* name;
  cpu::Mode mode;
  int number;     // 8..14, or kSpsr
  bool current;   // the SPSR of whatever mode the core is in
};
constexpr int kSpsr = -1;
constexpr unsigned kFirstBanked = 26;
constexpr BankedRegister kBanked[] = {
    {"spsr", cpu::Mode::User, kSpsr, true},
    {"spsr_fiq", cpu::Mode::Fiq, kSpsr, false},    {"spsr_irq", cpu::Mode::Irq, kSpsr, false},
    {"spsr_svc", cpu::Mode::Supervisor, kSpsr, false}, {"spsr_abt", cpu::Mode::Abort, kSpsr, false},
    {"spsr_und", cpu::Mode::Undefined, kSpsr, false},
    {"r8_usr", cpu::Mode::User, 8, false},  {"r9_usr", cpu::Mode::User, 9, false},
    {"r10_usr", cpu::Mode::User, 10, false}, {"r11_usr", cpu::Mode::User, 11, false},
    {"r12_usr", cpu::Mode::User, 12, false}, {"r13_usr", cpu::Mode::User, 13, false},
    {"r14_usr", cpu::Mode::User, 14, false},
    {"r8_fiq", cpu::Mode::Fiq, 8, false},   {"r9_fiq", cpu::Mode::Fiq, 9, false},
    {"r10_fiq", cpu::Mode::Fiq, 10, false}, {"r11_fiq", cpu::Mode::Fiq, 11, false},
    {"r12_fiq", cpu::Mode::Fiq, 12, false}, {"r13_fiq", cpu::Mode::Fiq, 13, false},
    {"r14_fiq", cpu::Mode::Fiq, 14, false},
    {"r13_irq", cpu::Mode::Irq, 13, false}, {"r14_irq", cpu::Mode::Irq, 14, false},
    {"r13_svc", cpu::Mode::Supervisor, 13, false}, {"r14_svc", cpu::Mode::Supervisor, 14, false},
    {"r13_abt", cpu::Mode::Abort, 13, false}, {"r14_abt", cpu::Mode::Abort, 14, false},
    {"r13_und", cpu::Mode::Undefined, 13, false}, {"r14_und", cpu::Mode::Undefined, 14, false},
};
constexpr unsigned kBankedCount = sizeof kBanked / sizeof kBanked[0];

const BankedRegister* banked(unsigned number) {
  return number >= kFirstBanked && number < kFirstBanked + kBankedCount ? &kBanked[number - kFirstBanked] : nullptr;
}

// The core feature gdb requires, then the banked registers in a feature of our own, in the
// "system" group (`info registers system`; `info registers spsr`, `p $r13_irq` name them).
std::string target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <osabi>none</osabi>\n"  // a board without an operating system (gdb's default: Linux)
      "  <feature name=\"org.gnu.gdb.arm.core\">\n";
  for (int r = 0; r <= 12; ++r)
    xml += "    <reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\"" + (r ? "" : " regnum=\"0\"") + "/>\n";
  xml +=
      "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
      "    <reg name=\"lr\" bitsize=\"32\"/>\n"
      "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
      "    <reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
      "  </feature>\n"
      "  <feature name=\"org.ev40.arm.banked\">\n";
  for (unsigned i = 0; i < kBankedCount; ++i)
    xml += std::string("    <reg name=\"") + kBanked[i].name + "\" bitsize=\"32\" group=\"system\"" +
           (i ? "" : " regnum=\"" + std::to_string(kFirstBanked) + "\"") + "/>\n";
  return xml + "  </feature>\n</target>\n";
}

// The boot code as a library of the program gdb debugs, at address 0: its symbols, lines and
// call-frame information (for backtraces that pass through it, and its outermost frame), when
// the ELF the build made is there.
std::string library_list() {
  std::string list = "<library-list>\n";
  std::error_code error;
  if (std::filesystem::is_regular_file(EV40_BOOT_ROM_ELF, error))
    list += "  <library name=\"" EV40_BOOT_ROM_ELF "\"><segment address=\"0x0\"/></library>\n";
  return list + "</library-list>\n";
}

constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole field of hex digits as a number of at most 32 bits.
std::optional<uint32_t> parse_hex(std::string_view text) {
  // Nine or more digits are refused, even with leading zeros, so the shift below cannot lose bits.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

std::optional<std::string> decode_hex(std::string_view text) {
  // Each byte needs two digits, so "2a4" fails, while an empty text decodes to an empty string and
  // is no failure.
  if (text.size() % 2) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

std::string encode_hex(std::string_view bytes) {
  std::string text;
  // The unsigned type matters: a plain char of 0x80 or more could be negative and index before
  // kHex.
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// A register as gdb's `g` and `p` carry it: four bytes, least significant first.
std::string encode_word(uint32_t value) {
  std::string text;
  // The low byte goes first, but within a byte the high digit does: 0x12345678 becomes "78563412".
  for (int i = 0; i < 4; ++i, value >>= 8) {
    text += kHex[(value >> 4) & 15];
    text += kHex[value & 15];
  }
  return text;
}

std::optional<uint32_t> decode_word(std::string_view text) {
  const auto bytes = decode_hex(text);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  uint32_t value = 0;
  // Going from the last byte to the first undoes encode_word(): "78563412" gives 0x12345678 again.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>((*bytes)[i]);
  return value;
}

// "ADDR,LENGTH" with both fields in hex; the range must not wrap past 4 GB.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = parse_hex(text.substr(0, comma));
  const auto length = parse_hex(text.substr(comma + 1));
  // The sum is taken in 64 bits, so a range may end exactly at 4 GB: "fffffffc,4" is accepted and
  // "fffffffc,5" is not.
  if (!address || !length || uint64_t{*address} + *length > (uint64_t{1} << 32)) return std::nullopt;
  return std::pair{*address, *length};
}

// Picks the widest naturally aligned access that still fits. Seven bytes from 0x1001 go as a byte
// at 0x1001, a halfword at 0x1002 and a word at 0x1004. Callers use the width's numeric value as
// its count of bytes.
cpu::Width chunk_width(uint32_t address, size_t left) {
  if (address % 4 == 0 && left >= 4) return cpu::Width::Word;
  if (address % 2 == 0 && left >= 2) return cpu::Width::Half;
  return cpu::Width::Byte;
}

std::string hex_address(uint32_t address) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", address);
  return text;
}

constexpr const char* kError = "E01";

// After the board moved under gdb's feet (rewind, restore): what plain gdb needs to see it. The
// ev40 commands of ev40/host/gdb/ev40.py refresh gdb's view themselves and drop this line.
constexpr const char* kStaleRegisters =
    "(gdb still shows the registers it read: 'maintenance flush register-cache', or the ev40 commands)\n";

// Text for gdb's console: an O packet.
std::string console_packet(std::string_view text) {
  std::string packet(1, 'O');
  packet.append(encode_hex(text));
  return packet;
}

}  // namespace

GdbStub::GdbStub(board::S3cev40& board, std::function<void(std::string_view)> send, uint64_t history_limit)
    : board_(board), send_(std::move(send)), history_(board, history_limit) {
  board_.machine().bus().set_watch_listener([this](const sim::WatchHit& hit) {
    if (history_.watch_hit(hit) || own_access_ || watch_hit_) return;
    watch_hit_ = hit;
    watch_moment_ = history_.now();  // during the access: where its instruction began
    board_.machine().request_stop();  // after the instruction under way
  });
}

GdbStub::~GdbStub() {
  // The listener captures `this`, and the board is only referenced here, so it must be taken off
  // the bus before the stub goes. The hold's breakpoint is removed separately because
  // drop_client_points() spares it.
  board_.machine().bus().set_watch_listener(nullptr);
  drop_client_points();
  if (hold_) board_.machine().cpu().remove_breakpoint(*hold_);
}

void GdbStub::attach() {
  attached_ = true;
  // A new connection starts with acknowledgements on, whatever the previous client had negotiated.
  no_ack_ = false;
  close_ = false;
  running_ = stepping_ = false;
  frame_ = Frame::Idle;
  // The board is stopped before the history starts, so the history begins at a board that stands
  // still.
  board_.stop();
  last_stop_ = "S05";
  history_.start();
}

// Leaves the board stopped, unlike the D packet, which lets it run on. A hold that has not been
// reached yet stays in place for the next client.
void GdbStub::connection_lost() {
  history_.stop();
  drop_client_points();
  attached_ = false;
  running_ = stepping_ = false;
  board_.stop();
  frame_ = Frame::Idle;
  packet_.clear();
}

void GdbStub::drop_client_points() {
  // With no hold set, the comparison with the empty optional is true for every address, so all the
  // client's breakpoints go. A breakpoint shared with the hold stays in the core.
  for (uint32_t address : breakpoints_)
    if (address != hold_) board_.machine().cpu().remove_breakpoint(address);
  breakpoints_.clear();
  board_.machine().bus().clear_watchpoints();
  // A hit not yet reported belongs to this client and must not become the next one's stop reason.
  watch_hit_.reset();
}

void GdbStub::hold_at(uint32_t address) {
  hold_ = address;
  board_.machine().cpu().add_breakpoint(address);
}

// The framing state lives in members, so a packet may be split between calls at any byte. For
// "$g#67" the payload sum is 0x67, given_sum_ becomes 0x60 at the '6', and 0x60 | 7 matches at the
// '7'.
void GdbStub::receive(std::string_view bytes) {
  for (char c : bytes) {
    switch (frame_) {
      case Frame::Idle:
        if (c == '$') {
          frame_ = Frame::Data;
          packet_.clear();
          overflow_ = false;
          sum_ = 0;
        } else if (c == '\x03') {
          // The interrupt byte counts only between packets; inside one it is ordinary data.
          if (running()) report_stop("T02");  // SIGINT; a board already stopped has reported
        } else if (c == '-' && !no_ack_ && !last_sent_.empty()) {
          send_(last_sent_);
        }
        break;  // '+' and anything else between packets: nothing to do
      case Frame::Data:
        if (c == '$') {  // a new packet: the one under way was cut off
          packet_.clear();
          overflow_ = false;
          sum_ = 0;
        } else if (c == '#') {
          frame_ = Frame::Sum1;
        } else {
          // The sum covers the bytes as sent, before unescaping. It goes on after storage is full,
          // so an oversized packet can still be told from a damaged one.
          sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
          if (packet_.size() < 2 * kPacketSize)
            packet_ += c;
          else
            overflow_ = true;
        }
        break;
      case Frame::Sum1:
        // A bad digit is counted as 0 and remembered in checksum_ok_, so that both checksum
        // characters are consumed before the packet is judged.
        given_sum_ = static_cast<uint8_t>(std::max(hex_digit(c), 0) << 4);
        checksum_ok_ = hex_digit(c) >= 0;
        frame_ = Frame::Sum2;
        break;
      case Frame::Sum2: {
        frame_ = Frame::Idle;
        const bool good = checksum_ok_ && hex_digit(c) >= 0 && (given_sum_ | hex_digit(c)) == sum_;
        // Without acknowledgements gdb does not expect a request to resend, so a damaged packet
        // gets an error reply instead.
        if (!good) {
          if (!no_ack_) send_("-");  // gdb sends it again
          else send_packet(kError);
          break;
        }
        if (!no_ack_) send_("+");
        // The packet arrived intact, so it has been acknowledged; a '-' would only make gdb send
        // the same oversized packet again.
        if (overflow_) {
          send_packet(kError);
          break;
        }
        // Binary data (X) escapes '#', '$', '}' and '*' as '}' and the byte xor 0x20.
        std::string data;
        // The pair '}' and 0x03 becomes '#' (0x23). A '}' with nothing after it is kept as it is.
        for (size_t i = 0; i < packet_.size(); ++i)
          data += packet_[i] == '}' && i + 1 < packet_.size() ? static_cast<char>(packet_[++i] ^ 0x20) : packet_[i];
        handle(data);
        break;
      }
    }
  }
}

// Frames a payload: "OK" goes out as "$OK#9a", since 0x4f + 0x4b = 0x9a. Nothing is escaped, so a
// payload must not contain '$', '#', '}' or '*'; console text is hex-encoded before it gets here.
// The frame is kept for a resend when gdb answers '-'.
void GdbStub::send_packet(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string frame = "$";
  frame += payload;
  frame += '#';
  frame += kHex[sum >> 4];
  frame += kHex[sum & 15];
  last_sent_ = frame;
  send_(frame);
}

void GdbStub::handle(std::string_view packet) {
  // No value means no reply now; an empty string is still sent, as the empty packet that tells gdb
  // the request is not supported.
  if (const auto reply = answer(packet)) send_packet(*reply);
}

void GdbStub::report_stop(const std::string& reply) {
  // The board is stopped and the flags are cleared before the reply goes out, so the state already
  // fits when gdb's next packet arrives.
  board_.stop();
  running_ = stepping_ = false;
  last_stop_ = reply;
  if (attached_) send_packet(reply);
}

std::string GdbStub::stop_after_step() {
  if (!watch_hit_) return "T05";
  const sim::WatchHit hit = *watch_hit_;
  watch_hit_.reset();
  // gdb on ARM takes a watchpoint as reported before the instruction that makes the access,
  // and steps over that instruction itself before it compares the values: the board goes back
  // to where the instruction began. (Without a history it stays after it.)
  history_.back_to(watch_moment_);
  return watch_stop(hit);
}

std::string GdbStub::watch_stop(const sim::WatchHit& hit) const {
  // The keyword follows what the watchpoint was set for, not what the access did. A store
  // watchpoint hit at 0x0c300000 gives "T05watch:c300000;".
  const char* kind = hit.watchpoint.on_load && hit.watchpoint.on_store ? "awatch"
                     : hit.watchpoint.on_load                          ? "rwatch"
                                                                       : "watch";
  return std::string("T05") + kind + ":" + hex_address(hit.address) + ";";
}

// Tries one instruction within one slice of virtual time. answer() calls it for the direct reply
// to a step; when there is no result yet, stepping_ makes service() call it again until the
// instruction has run and then report the stop.
std::optional<std::string> GdbStub::step_once() {
  sim::Machine& machine = board_.machine();
  const sim::Time limit = machine.now() + kRealTimeSlice;
  const bool stepped = history_.replaying() ? history_.replay_step(limit) : machine.step(limit);
  history_.record();
  if (!stepped) {
    stepping_ = true;  // asleep in IDLE: service() sleeps on
    return std::nullopt;
  }
  stepping_ = false;
  last_stop_ = stop_after_step();
  return last_stop_;
}

void GdbStub::resume(bool step) {
  watch_hit_.reset();
  history_.record();  // before the board moves: a change made while held is kept first
  // A step needs only the preparation above; the caller follows with step_once().
  if (step) return;
  running_ = true;
  // service() compares this with the current count to tell a breakpoint newly reached from the one
  // the board is resumed on.
  resume_cycles_ = board_.machine().cpu().cycles();
  if (!history_.replaying()) board_.resume();  // else service() replays up to the live end
}

// Called again and again by the server. The hold comes first because it can be reached without a
// client; then a step that is still waiting, then a continue.
void GdbStub::service() {
  sim::Machine& machine = board_.machine();
  const uint32_t pc = machine.cpu().reg(15);
  if (hold_ && machine.at_breakpoint() && pc == *hold_) {
    // --gdb-wait: the board waits here for the client, once.
    if (!breakpoints_.count(*hold_)) machine.cpu().remove_breakpoint(*hold_);
    hold_.reset();
    // gdb waits for a stop reply only after a continue. Otherwise an unasked reply would upset the
    // exchange, so only the state changes.
    if (running_) {
      report_stop("T05swbreak:;");
    } else {
      board_.stop();
      last_stop_ = "S05";
    }
    return;
  }
  if (stepping_) {
    if (const auto reply = step_once()) report_stop(*reply);
    return;
  }
  if (!running_) return;
  if (history_.replaying()) {
    // Behind the live end the board stays held for the session and replays here, as fast as
    // the host allows for a slice of wall time (the session waits a slice between calls); at
    // the live end the session runs it on at its own pace.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(kRealTimeSlice / sim::kNanosecond);
    do {
      history_.replay_until(machine.now() + kRealTimeSlice);
    } while (history_.replaying() && !watch_hit_ && !machine.stop_requested() && !machine.at_breakpoint() &&
             !machine.halted() && std::chrono::steady_clock::now() < deadline);
    // Reaching the live end hands the board back to the session. With a hit or a stop request
    // pending it stays held, or it would run on past the moment to be reported.
    if (!history_.replaying() && !watch_hit_ && !machine.stop_requested()) board_.resume();
  } else {
    history_.record();
  }
  // A watchpoint hit is tested first because its reply also names the address. The breakpoint test
  // needs the cycle count to have moved: a board resumed on a breakpoint is still at it until the
  // first instruction has run.
  if (watch_hit_) {
    report_stop(stop_after_step());
  } else if (machine.at_breakpoint() && machine.cpu().cycles() != resume_cycles_) {
    report_stop("T05swbreak:;");
  } else if (machine.halted()) {
    // Console output is allowed only while gdb regards the target as running, so it must precede
    // the stop reply.
    send_packet(console_packet("ev40: the firmware halted (an endless loop with IRQ and FIQ disabled)\n"));
    report_stop("T05");
  }
}

std::optional<std::string> GdbStub::answer(std::string_view packet) {
  if (packet.empty()) return kError;
  cpu::Arm7tdmi& core = board_.machine().cpu();
  const std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return last_stop_;
    case 'g':
      return packet.size() == 1 ? read_registers() : kError;
    case 'G': {
      if (args.size() != 17 * 8) return kError;
      uint32_t values[17];
      for (int r = 0; r < 17; ++r) {
        const auto value = decode_word(args.substr(8 * r, 8));
        if (!value) return kError;
        values[r] = *value;
      }
      core.set_cpsr(values[16]);  // first: the mode decides whose registers the others are
      for (int r = 0; r < 16; ++r) core.set_reg(r, values[r]);
      history_.changed();
      return "OK";
    }
    case 'p': {
      const auto number = parse_hex(args);
      if (!number) return kError;
      if (*number < 16) return encode_word(core.reg(static_cast<int>(*number)));
      if (*number == kCpsrNumber) return encode_word(core.cpsr());
      if (const BankedRegister* b = banked(*number))
        return encode_word(b->current ? core.spsr()
                           : b->number == kSpsr ? core.banked_spsr(b->mode)
                                                : core.banked_reg(b->mode, b->number));
      return kError;
    }
    case 'P': {
      const size_t equals = args.find('=');
      if (equals == std::string_view::npos) return kError;
      const auto number = parse_hex(args.substr(0, equals));
      const auto value = decode_word(args.substr(equals + 1));
      if (!number || !value || !write_register(*number, *value)) return kError;
      history_.changed();
      return "OK";
    }
    case 'm': {
      const auto range = parse_range(args);
      if (!range || range->second > kPacketSize / 2) return kError;
      return read_memory(range->first, range->second).value_or(kError);
    }
    case 'M':
    case 'X': {
      const size_t colon = args.find(':');
      if (colon == std::string_view::npos) return kError;
      const auto range = parse_range(args.substr(0, colon));
      if (!range) return kError;
      std::string bytes(args.substr(colon + 1));
      if (packet[0] == 'M') {
        const auto decoded = decode_hex(bytes);
        if (!decoded) return kError;
        bytes = *decoded;
      }
      if (bytes.size() != range->second) return kError;
      const bool written = write_memory(range->first, bytes);
      history_.changed();
      return written ? "OK" : kError;
    }
    case 'c':
    case 's': {
      if (!args.empty()) {
        const auto address = parse_hex(args);
        if (!address) return kError;
        core.set_reg(15, *address);
        history_.changed();
      }
      resume(packet[0] == 's');
      if (packet[0] == 's') return step_once();
      return std::nullopt;  // the stop reply comes when the board stops
    }
    case 'Z':
    case 'z':
      return breakpoint(packet, packet[0] == 'Z');
    case 'b':
      return reverse(args);
    case 'D':
      history_.stop();
      drop_client_points();
      if (hold_) core.remove_breakpoint(*hold_);
      hold_.reset();
      attached_ = false;
      close_ = true;
      board_.resume();
      return "OK";
    case 'k':
      // LLDB waits for the exit it caused (gdb reads no answer): the board killed, signal 9.
      quit_ = close_ = true;
      return "X09";
    case 'H':
    case 'T':
      return "OK";  // one thread
    default:
      break;
  }
  if (packet.starts_with("qSupported"))
    return "PacketSize=" + hex_address(kPacketSize) +
           ";qXfer:features:read+;qXfer:libraries:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+" +
           std::string(history_.enabled() ? ";ReverseStep+;ReverseContinue+" : "");
  if (packet == "QStartNoAckMode") {
    no_ack_ = true;  // from the next packet on; this one was acknowledged already
    return "OK";
  }
  if (packet.starts_with("qXfer:features:read:") || packet.starts_with("qXfer:libraries:read:")) {
    const bool features = packet.starts_with("qXfer:features:read:");
    std::string_view rest = packet.substr(std::string_view(features ? "qXfer:features:read:" : "qXfer:libraries:read:").size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon) != (features ? "target.xml" : "")) return "E00";
    const auto range = parse_range(rest.substr(colon + 1));
    if (!range) return kError;
    static const std::string target = target_xml(), libraries = library_list();
    const std::string_view xml(features ? target : libraries);
    if (range->first >= xml.size()) return "l";
    const std::string_view part = xml.substr(range->first, std::min<size_t>(range->second, kPacketSize - 1));
    return std::string(range->first + part.size() < xml.size() ? "m" : "l") + std::string(part);
  }
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (packet.starts_with("vCont;")) {
    // One thread: a step anywhere in the actions steps it, else it continues.
    bool step = false, known = true;
    for (std::string_view actions = packet.substr(5); !actions.empty();) {
      actions.remove_prefix(1);  // ';'
      const size_t next = actions.find(';');
      const std::string_view action = actions.substr(0, next);
      actions = next == std::string_view::npos ? std::string_view() : actions.substr(next);
      if (action.empty()) return kError;
      if (action[0] == 's' || action[0] == 'S') step = true;
      else if (action[0] != 'c' && action[0] != 'C') known = false;
    }
    if (!known) return kError;
    resume(step);
    if (step) return step_once();
    return std::nullopt;
  }
  if (packet.starts_with("qRcmd,")) {
    const auto command = decode_hex(packet.substr(6));
    if (!command) return kError;
    return monitor(*command);
  }
  if (packet == "qAttached") return "1";  // gdb detaches at its end rather than killing the board
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  return "";  // not supported
}

std::string GdbStub::read_registers() const {
  const cpu::Arm7tdmi& core = board_.machine().cpu();
  std::string text;
  for (int r = 0; r < 16; ++r) text += encode_word(core.reg(r));
  return text + encode_word(core.cpsr());
}

bool GdbStub::write_register(unsigned number, uint32_t value) {
  cpu::Arm7tdmi& core = board_.machine().cpu();
  if (number < 16)
    core.set_reg(static_cast<int>(number), value);
  else if (number == kCpsrNumber)
    core.set_cpsr(value);
  else if (const BankedRegister* b = banked(number))
    b->current ? core.set_spsr(value)
    : b->number == kSpsr ? core.set_banked_spsr(b->mode, value)
                         : core.set_banked_reg(b->mode, b->number, value);
  else
    return false;
  return true;
}

// Reads with peek(), so showing a device register to gdb does not set off the side effects a load
// would have.
std::optional<std::string> GdbStub::read_memory(uint32_t address, uint32_t length) const {
  const sim::SystemBus& bus = board_.machine().bus();
  std::string bytes;
  while (bytes.size() < length) {
    const uint32_t at = address + static_cast<uint32_t>(bytes.size());
    const cpu::Width width = chunk_width(at, length - bytes.size());
    uint32_t value = 0;
    if (!bus.peek(at, width, value)) break;
    for (int i = 0; i < static_cast<int>(width); ++i) bytes += static_cast<char>(value >> (8 * i));
  }
  if (bytes.empty() && length) return std::nullopt;  // nothing there
  return encode_hex(bytes);                           // what could be read, up to the first gap
}

bool GdbStub::write_memory(uint32_t address, std::string_view bytes) {
  sim::SystemBus& bus = board_.machine().bus();
  // The usual case: the whole range lies in memory and is copied in one go, with no bus store and
  // so no watchpoint hit.
  if (bytes.empty() || bus.poke_memory(address, bytes.data(), bytes.size())) return true;
  // Across regions, or device registers: chunk by chunk, each as a store of its width.
  own_access_ = true;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const cpu::Width width = chunk_width(at, bytes.size() - done);
    const size_t n = static_cast<size_t>(width);
    uint32_t value = 0, unused = 0;
    // The bytes are joined with the lowest address as the low byte: 78 56 34 12 becomes
    // 0x12345678.
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[done + i])) << (8 * i);
    if (!bus.poke_memory(at, bytes.data() + done, n)) {
      // Where nothing answers, the loop ends with false, and the chunks before it remain written.
      ok = bus.peek(at, width, unused);  // something is there: a device
      if (ok) bus.write(at, width, value, false);
    }
    done += n;
  }
  own_access_ = false;
  return ok;
}

std::string GdbStub::breakpoint(std::string_view packet, bool insert) {
  // Z/z TYPE,ADDR,KIND: 0 software and 1 hardware breakpoints (both the core's), 2 write,
  // 3 read and 4 access watchpoints over KIND bytes.
  if (packet.size() < 4 || packet[2] != ',') return kError;
  if (packet[1] < '0' || packet[1] > '4') return "";  // no such kind here
  // Anything from a ';' on, such as a condition, is cut off. Without one, find() gives npos and
  // substr() simply runs to the end. "Z0,8000,4" leaves "8000,4", which parse_range() reads as
  // address and kind.
  const auto range = parse_range(packet.substr(3, packet.find(';') - 3));
  if (!range) return kError;
  const auto [address, kind] = *range;
  cpu::Arm7tdmi& core = board_.machine().cpu();
  const int type = packet[1] - '0';
  if (type <= 1) {
    if (insert) {
      breakpoints_.insert(address);
      core.add_breakpoint(address);
    } else {
      breakpoints_.erase(address);
      if (address != hold_) core.remove_breakpoint(address);
    }
    return "OK";
  }
  if (kind == 0) return kError;
  // The last two fields are on_load and on_store: type 2 gives false and true, type 3 true and
  // false, type 4 both true.
  sim::Watchpoint watch{address, kind, type != 2, type != 3};
  if (insert)
    board_.machine().bus().add_watchpoint(watch);
  else
    board_.machine().bus().remove_watchpoint(watch);
  return "OK";
}

// bs, bc: one step back, or back to the last breakpoint or watchpoint hit. At the oldest moment
// the history holds, gdb is told that there is no more of it.
std::string GdbStub::reverse(std::string_view args) {
  if (args != "s" && args != "c") return "";
  running_ = stepping_ = false;
  watch_hit_.reset();
  std::optional<sim::WatchHit> watch;
  const bool found = args == "s" ? history_.step_back() : history_.continue_back(watch);
  board_.stop();
  if (!found) last_stop_ = "T05replaylog:begin;";
  else if (watch) last_stop_ = watch_stop(*watch);
  else last_stop_ = args == "s" ? "T05" : "T05swbreak:;";
  return last_stop_;
}

std::string GdbStub::monitor(const std::string& command) {
  std::string out;
  bool ok = true;
  if (command == "reset") {
    board_.reset();
    history_.changed();
    last_stop_ = "S05";
    out = "the board is reset: it starts the boot code at 0 when it goes on\n";
  } else if (command == "time") {
    out = "virtual time " + sim::format_time(board_.machine().now()) + "\n";
  } else if (command == "history" || command == "history all") {
    out = history_.describe(command == "history all");
  } else if (command.starts_with("rewind ")) {
    const auto time = sim::parse_duration(command.substr(7));
    if (!time) {
      out = "monitor rewind expects a virtual time (2.5s, 300ms), got '" + command.substr(7) + "'\n";
    } else if (!history_.rewind(*time)) {
      out = "monitor rewind: " + sim::format_time(*time) +
            (history_.snapshots() ? " is after the end of the history, " + sim::format_time(history_.live_time())
                                  : std::string(" is not in the history: there is none")) +
            "\n";
    } else {
      last_stop_ = "S05";
      out = "at virtual time " + sim::format_time(board_.machine().now()) + "\n" + kStaleRegisters;
    }
  } else if ((command.starts_with("save ") || command.starts_with("restore ")) && origin_) {
    const bool save = command.starts_with("save ");
    const std::string path = command.substr(save ? 5 : 8);
    std::string why;
    if (save && files_ && !files_->check_late(path, "monitor save " + path, why)) {
      ok = false;
      out = why + "\n";
    } else {
      ok = save ? write_snapshot(path, board_, *origin_, why) : restore_snapshot(path, board_, *origin_, why);
      if (ok && !save) {
        // Another present: the history of the one left behind does not lead to it.
        history_.start();
        last_stop_ = "S05";
      }
      out = !ok     ? path + ": " + why + "\n"
            : save ? "saved the board to " + path + "\n"
                   : "restored the board from " + path + " (virtual time " +
                         sim::format_time(board_.machine().now()) + ")\n" + kStaleRegisters;
    }
  } else if (command.starts_with("screenshot ") && command.size() > 11) {
    const std::string path = command.substr(11);
    std::string error;
    ok = (!files_ || files_->check_late(path, "monitor screenshot " + path, error)) &&
         write_screenshot(path, board_.lcd_frame(), error);
    out = ok ? "wrote " + path + "\n" : error + "\n";
  } else {
    // An unknown command is answered in words, as gdb's own targets do: an error would read
    // "Protocol error" and stop a gdb script.
    out = (command == "help" ? "" : "unknown monitor command '" + command + "'\n") +
          "monitor commands: reset, time, screenshot FILE.png, history [all], rewind TIME" +
          std::string(origin_ ? ", save FILE, restore FILE" : "") + "\n";
  }
  // Failures too are answered in words: an error reply would read "Protocol error" and stop a
  // gdb script.
  send_packet(console_packet(out));
  return "OK";
}

}  // namespace ev40::host::gdb
