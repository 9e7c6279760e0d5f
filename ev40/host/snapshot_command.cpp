/*
 * Reads snapshot files, restores each on a fresh board, and prints what one holds or how two
 * differ. Both commands go in through read_snapshot, which checks the header, restores the board
 * and then indexes the state's sections, so later code can take decoded values from the board and
 * raw bytes from the file. A comparison goes from the header through core, device registers and
 * raw sections to memory, gathering lines in one Differences; they are printed at the end, and
 * having none means exit code 0. Symbols name memory only once the ELF's hash matches one of the
 * snapshots.
 */
#include "host/snapshot_command.h"

#include <CLI/CLI.hpp>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "files/input_file.h"
#include "host/session/snapshot_file.h"
#include "host/terminal.h"
#include "sim/time.h"

namespace ev40::host {

namespace {

using cpu::Mode;

// The info command also returns kExitSame when it succeeds, even if the image or pictures are not
// the snapshot's: that is a note in its output, not an error.
constexpr int kExitSame = 0, kExitDiffer = 1, kExitError = 2;
// Equal bytes between two differing ones that do not end a range of memory.
constexpr uint32_t kRangeGap = 16;

// What each section of the state is, for a person.
const std::map<std::string, const char*>& section_names() {
  // The keys are the four bytes as they stand in the file, so short tags keep their padding space:
  // "rtc" without it would not be found.
  static const std::map<std::string, const char*> names = {
      {"ev40", "the board's options"},  {"core", "the core"},
      {"mach", "the machine's clock"},  {"ffwd", "the fast-forward"},
      {"schd", "the pending events"},   {"intc", "the interrupt controller"},
      {"clkp", "clock and power"},      {"sysc", "system control"},
      {"bprt", "bus priority"},         {"memc", "the memory controller"},
      {"port", "the I/O ports"},        {"pwmt", "the PWM timers"},
      {"wdog", "the watchdog"},         {"urt0", "UART0"},
      {"urt1", "UART1"},                {"rtc ", "the RTC"},
      {"lcdc", "the LCD controller"},   {"adc ", "the ADC"},
      {"segd", "the segment display"},  {"tpnl", "the touch panel"},
      {"kpad", "the keypad"},           {"pbtn", "the push-buttons"},
      {"leds", "the LEDs"},             {"rom ", "flash memory"},
      {"sdrm", "SDRAM"},                {"sram", "the internal SRAM"},
  };
  return names;
}

// The sections that hold pages of memory. Info reads a page count from them, and diff_sections
// passes over them because diff_memory compares the memory itself.
bool is_memory_section(const std::string& tag) { return tag == "rom " || tag == "sdrm" || tag == "sram"; }

// An index entry, not a copy: it has meaning only together with the bytes of the Snapshot it was
// made from.
struct Section {
  std::string tag;
  size_t offset = 0, length = 0;  // of its fields, in the file
};

// A snapshot file read and restored on a board of its own.
struct Snapshot {
  std::string path;
  std::vector<uint8_t> bytes;
  SnapshotHeader header;
  // Held by pointer, so the board stays where it is when the Snapshot is moved, and a const
  // Snapshot still gives a board that can be passed as non-const.
  std::unique_ptr<board::S3cev40> board;
  std::vector<Section> sections;

  // Copies the fields out of the file, without the tag and length before them. The section must
  // come from this same snapshot, as its offset is not checked here.
  std::string section_bytes(const Section& s) const {
    return {reinterpret_cast<const char*>(bytes.data()) + s.offset, s.length};
  }
};

// Gives a snapshot only when reading, header check and restore have all succeeded. Otherwise the
// result is empty and `error` holds one line that starts with the path, which tells the two files
// of a diff apart.
std::optional<Snapshot> read_snapshot(const std::string& path, std::string& error) {
  Snapshot s;
  s.path = path;
  std::string text, why;
  if (!files::read_input_file(path, kMaxSnapshotFile, text, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  s.bytes.assign(text.begin(), text.end());
  // Must come before the restore and the walk below: it fills in the origin that the restore is
  // given and the offset and length that bound the walk.
  if (!read_snapshot_header(s.bytes, s.header, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  s.board = std::make_unique<board::S3cev40>();
  // Of whatever image it names: only the file is looked at.
  if (!restore_snapshot_bytes(s.bytes, *s.board, s.header.origin, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  // The restore has checked every section's length.
  const size_t end = s.header.state_offset + s.header.state_length;
  // Each step needs the 8 bytes of a tag and a length. With the state at 84, the first tag is at
  // 84..87, its length at 88..91 and its fields from 92; a length of 20 puts the next tag at 112.
  for (size_t at = s.header.state_offset; at + 8 <= end;) {
    Section section;
    section.tag.assign(reinterpret_cast<const char*>(s.bytes.data()) + at, 4);
    // Little-endian: the bytes 2c 01 00 00 give 300. The top byte is widened to size_t before its
    // shift, since as an int a value of 0x80 or more would be shifted into the sign bit.
    section.length = s.bytes[at + 4] | s.bytes[at + 5] << 8 | s.bytes[at + 6] << 16 | size_t{s.bytes[at + 7]} << 24;
    section.offset = at + 8;
    s.sections.push_back(section);
    at = section.offset + section.length;
  }
  return s;
}

// Two digits for each byte with leading zeros kept, so a digest always gives 64 characters. The
// buffer holds the two digits and the terminating null.
std::string hex(const Digest& d) {
  std::string out;
  char byte[3];
  for (uint8_t b : d) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// A virtual time to the picosecond, as --save and --until take it back: "1.250000 s",
// "3.209869412345 s".
std::string exact_time(sim::Time t) {
  char text[48];
  // The remainder is padded to twelve digits because it counts picoseconds: 5 ps past one second
  // must read 1.000000000005, not 1.5.
  std::snprintf(text, sizeof text, "%llu.%012llu", static_cast<unsigned long long>(t / sim::kSecond),
                static_cast<unsigned long long>(t % sim::kSecond));
  // Trailing zeros are dropped, but six decimals stay: the loop stops once the text is the point's
  // position plus 7 long. "1.250000000000" becomes "1.250000", while "3.209869412345" ends in no
  // zero and is left whole.
  std::string out = text;
  while (out.size() > out.find('.') + 7 && out.back() == '0') out.pop_back();
  return out + " s";
}

// The mode is the low five bits of the CPSR: 0x600000d3 gives 0x13, supervisor. The bits come from
// a file, so they may match no mode; such a value falls out of the switch and is shown as a
// number.
std::string mode_name(uint32_t cpsr) {
  switch (static_cast<Mode>(cpsr & 0x1f)) {
    case Mode::User: return "user";
    case Mode::Fiq: return "FIQ";
    case Mode::Irq: return "IRQ";
    case Mode::Supervisor: return "supervisor";
    case Mode::Abort: return "abort";
    case Mode::Undefined: return "undefined";
    case Mode::System: return "system";
  }
  return "no mode (" + hex32(cpsr & 0x1f) + ")";
}

// The diff compares this text rather than the options themselves, so an option left out of it
// would not show up in the "board options" line.
std::string options_text(const board::S3cev40& board) {
  const board::BoardOptions& o = board.options();
  char seed[32];
  std::snprintf(seed, sizeof seed, "0x%llx", static_cast<unsigned long long>(o.touch_noise_seed));
  return "strict " + on_off(o.strict) + ", touch noise " + std::to_string(o.touch_noise) + " (seed " + seed +
         "), fast-forward " + on_off(o.fast_forward);
}

// The digests of an image or of a folder of pictures, as a snapshot of a board loaded from
// them holds them, or why they could not be had.
struct Reference {
  std::optional<SnapshotOrigin> origin;
  std::string why;
};

// Exactly one of the two members is of use afterwards: `origin` on success, `why` on failure. A
// caller that passes no images or no pictures must not compare that half of the origin.
Reference reference(const std::vector<ImageFile>& images, const std::string& pictures) {
  Reference r;
  SnapshotOrigin origin;
  if (snapshot_origin(images, pictures, origin, r.why)) r.origin = origin;
  return r;
}

}  // namespace

int snapshot_info(const std::string& file, const std::string& image, const std::string& pictures) {
  std::string error;
  const auto s = read_snapshot(file, error);
  if (!s) {
    print_note(error);
    return kExitError;
  }
  board::S3cev40& board = *s->board;
  const cpu::Arm7tdmi& core = board.machine().cpu();
  std::printf("%s: an ev40 snapshot, format version %u, %zu bytes\n", file.c_str(), s->header.version,
              s->bytes.size());
  std::printf("virtual time: %s (cycles %llu, instructions %llu)\n",
              exact_time(board.machine().now()).c_str(),
              static_cast<unsigned long long>(core.cycles()), static_cast<unsigned long long>(core.instructions()));
  // `which` picks the half of the origin to compare, so one lambda serves both lines. A reference
  // that could not be had is told in the note, and the digest from the file is printed all the
  // same.
  const auto belongs = [&](const char* kind, const Digest& of_file, const Reference& ref,
                           const Digest SnapshotOrigin::*which, const std::string& given, const char* that) {
    std::string note;
    if (!ref.origin)
      note = "cannot compare with " + given + ": " + ref.why;
    else
      note = std::string((*ref.origin).*which == of_file ? "" : "not ") + that + " of " + given;
    std::printf("%s: sha256 %s (%s)\n", kind, hex(of_file).c_str(), note.c_str());
  };
  // The image and the pictures are hashed in separate calls, each with the other half left empty,
  // so an image that cannot be read does not take the pictures' comparison with it.
  belongs("image", s->header.origin.image, reference({{image, std::nullopt}}, ""), &SnapshotOrigin::image, image,
          "that");
  belongs("pictures", s->header.origin.pictures, reference({}, pictures), &SnapshotOrigin::pictures, pictures,
          "those");
  std::printf("board options: %s\n", options_text(board).c_str());
  // Bits 7 and 6 of the CPSR disable IRQ and FIQ when set, hence the negation: with 0xd3 both bits
  // are set and both print "off".
  std::printf("core: pc %s, %s, %s mode, IRQ %s, FIQ %s%s\n", hex32(core.reg(15)).c_str(),
              core.thumb() ? "Thumb" : "ARM", mode_name(core.cpsr()).c_str(),
              on_off(!(core.cpsr() & 0x80)).c_str(), on_off(!(core.cpsr() & 0x40)).c_str(),
              board.machine().halted() ? " (halted)" : "");
  std::string sections, memory;
  for (const Section& section : s->sections) {
    if (!sections.empty()) sections += ", ";
    sections += section.tag + " " + std::to_string(section.length);
    if (is_memory_section(section.tag)) {
      const std::string bytes = s->section_bytes(section);
      // The fields of a memory section begin with a little-endian 32-bit count of pages. Each char
      // goes through uint8_t first: where char is signed, a byte of 0x80 would otherwise spread
      // ones over the higher bits and spoil the count.
      const uint32_t pages = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                             static_cast<uint8_t>(bytes[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
      if (!memory.empty()) memory += ", ";
      memory += section.tag + " " + std::to_string(pages) + (pages == 1 ? " page" : " pages");
    }
  }
  std::printf("sections: %s (bytes)\n", sections.c_str());
  std::printf("memory: %s of 4096 bytes (those only erased are left out)\n", memory.c_str());
  return kExitSame;
}

namespace {

// The lines of a diff, "WHAT: A's | B's".
class Differences {
 public:
  // Equal values leave no trace, so callers can pass every pair without comparing first.
  void add(const std::string& what, const std::string& a, const std::string& b) {
    if (a != b) lines_.push_back(what + ": " + a + " | " + b);
  }
  // Adds without a test: the caller must already know of a difference, since any line here makes
  // the exit code 1.
  void add_line(const std::string& line) { lines_.push_back(line); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Registers are taken bank by bank, not as the current mode sees them, so two snapshots stopped in
// different modes still have like compared with like. System mode is not listed because it shares
// user mode's registers.
void diff_core(board::S3cev40& a_board, board::S3cev40& b_board, Differences& out) {
  auto& a = a_board.machine().cpu();
  auto& b = b_board.machine().cpu();
  const auto reg = [&](const std::string& name, Mode mode, int r) {
    out.add("core " + name, hex32(a.banked_reg(mode, r)), hex32(b.banked_reg(mode, r)));
  };
  char name[16];
  for (int r = 0; r <= 14; ++r) {
    std::snprintf(name, sizeof name, "r%d", r);
    reg(name, Mode::User, r);
  }
  out.add("core pc", hex32(a.reg(15)), hex32(b.reg(15)));
  out.add("core cpsr", hex32(a.cpsr()), hex32(b.cpsr()));
  // FIQ has its own r8 to r14, the other exception modes only r13 and r14. Starting lower would
  // report a shared register a second time under a banked name.
  const struct {
    Mode mode;
    const char* suffix;
    int first_banked;
  } modes[] = {{Mode::Fiq, "fiq", 8},  {Mode::Supervisor, "svc", 13}, {Mode::Abort, "abt", 13},
               {Mode::Irq, "irq", 13}, {Mode::Undefined, "und", 13}};
  for (const auto& m : modes) {
    for (int r = m.first_banked; r <= 14; ++r) {
      std::snprintf(name, sizeof name, "r%d_%s", r, m.suffix);
      reg(name, m.mode, r);
    }
    out.add(std::string("core spsr_") + m.suffix, hex32(a.banked_spsr(m.mode)), hex32(b.banked_spsr(m.mode)));
  }
  out.add("core cycles", std::to_string(a.cycles()), std::to_string(b.cycles()));
  out.add("core instructions", std::to_string(a.instructions()), std::to_string(b.instructions()));
}

// Each block's registers, as a debugger reads them (without side effects).
void diff_registers(board::S3cev40& a_board, board::S3cev40& b_board, Differences& out) {
  const auto& a_bus = a_board.machine().bus();
  const auto& b_bus = b_board.machine().bus();
  // Regions are paired by their place in the list, which relies on both boards mapping the same
  // regions in the same order.
  const auto a_map = a_bus.mapped_regions(), b_map = b_bus.mapped_regions();
  for (size_t i = 0; i < a_map.size() && i < b_map.size(); ++i) {
    const auto& region = a_map[i];
    // Regions without a device are plain memory and are left to diff_memory, which skips the ones
    // handled here.
    if (!region.device) continue;
    for (uint32_t offset = 0; offset < region.size; offset += 4) {
      const char* name = region.device->register_name(offset);
      // Only offsets the device has a name for are compared; the rest of its state shows up, if it
      // differs, in diff_sections.
      if (!name) continue;
      out.add(region.name + " " + name + " (" + hex32(region.base + offset) + ")",
              hex32(region.device->peek(offset, cpu::Width::Word)), hex32(b_map[i].device->peek(offset, cpu::Width::Word)));
    }
  }
}

// Compares the raw fields, and so catches state that no register shows. A difference in a register
// may therefore appear here again. Sections are paired by position, and the tag shown is A's.
void diff_sections(const Snapshot& a, const Snapshot& b, Differences& out) {
  for (size_t i = 0; i < a.sections.size() && i < b.sections.size(); ++i) {
    const Section& section = a.sections[i];
    if (is_memory_section(section.tag)) continue;
    const std::string x = a.section_bytes(section), y = b.section_bytes(b.sections[i]);
    if (x == y) continue;
    const auto name = section_names().find(section.tag);
    const std::string what = "section " + section.tag + " (" + (name != section_names().end() ? name->second : "?") + ")";
    // With unequal lengths the bytes no longer line up, so only the two sizes are told.
    if (x.size() != y.size()) {
      out.add(what, std::to_string(x.size()) + " bytes", std::to_string(y.size()) + " bytes");
      continue;
    }
    // `first` starts past the end so that any differing offset is smaller. Differences at 4, 5 and
    // 9 in 40 bytes give "3 of 40 bytes differ (offsets 4..9)"; the offsets count from the
    // section's fields, not from the start of the file.
    size_t count = 0, first = x.size(), last = 0;
    for (size_t at = 0; at < x.size(); ++at)
      if (x[at] != y[at]) {
        ++count;
        first = std::min(first, at);
        last = at;
      }
    out.add_line(what + ": " + std::to_string(count) + " of " + std::to_string(x.size()) + " bytes differ (offsets " +
                 std::to_string(first) + ".." + std::to_string(last) + ")");
  }
}

// What names an address of memory: a picture's slot, or the image's symbol at or below it when
// another lies above it in the same region (past the last one, a name would only mislead: the
// stacks at the top of SDRAM are no variable's). Of the symbols at one address, one of the
// program's own wins over a linker's marker ("__bss_start__"); C++ names are demangled.
class MemoryNames {
 public:
  explicit MemoryNames(const std::map<std::string, uint32_t>& symbols) {
    // The symbols come in name order and emplace keeps the first at an address. It is replaced
    // only when it starts with "__" and the newcomer does not; between two ordinary names the
    // first in order stays.
    for (const auto& [name, address] : symbols) {
      const auto [it, added] = by_address_.emplace(address, name);
      if (!added && it->second.starts_with("__") && !name.starts_with("__")) it->second = name;
    }
  }
  std::string at(uint32_t address, uint32_t region_base, uint32_t region_end) const {
    // Pictures go first, so a symbol never names an address inside a slot. Subtracting after the
    // lower-bound test avoids an end address that could overflow.
    for (const board::Picture& picture : board::kPictures)
      if (address >= picture.address && address - picture.address < board::kPictureSlotSize)
        return "the picture " + std::string(picture.name);
    // upper_bound finds the first symbol strictly above, so the one before it is at or below the
    // address. With symbols at 0x100 and 0x200 in one region, 0x104 gives the first one's name and
    // "+0x4".
    auto above = by_address_.upper_bound(address);
    if (above == by_address_.begin() || above == by_address_.end() || above->first >= region_end) return "";
    const auto below = std::prev(above);
    // The nearest symbol below may belong to another region, and an offset from it would say
    // nothing about this memory.
    if (below->first < region_base) return "";
    std::string name = demangled(below->second);
    if (address != below->first) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "+0x%x", address - below->first);
      name += offset;
    }
    return name;
  }

 private:
  static std::string demangled(const std::string& name) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so it is released with std::free. When it
    // reports failure, as for a plain C name such as "main_loop", the name is used as it is.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && plain ? plain.get() : name;
  }
  std::map<uint32_t, std::string> by_address_;
};

void diff_memory(board::S3cev40& a_board, board::S3cev40& b_board, const MemoryNames* names,
                 Differences& out) {
  const auto& a_bus = a_board.machine().bus();
  const auto& b_bus = b_board.machine().bus();
  for (const auto& region : a_bus.mapped_regions()) {
    if (region.device) continue;
    std::vector<uint8_t> x(region.size), y(region.size);
    if (!a_bus.read_memory(region.base, x.data(), x.size()) || !b_bus.read_memory(region.base, y.data(), y.size()))
      continue;
    for (uint32_t at = 0; at < region.size;) {
      if (x[at] == y[at]) {
        ++at;
        continue;
      }
      // A range: from this byte to the last differing one before kRangeGap equal bytes.
      uint32_t last = at, count = 0;
      // The gap is measured from the last differing byte, which moves on with each new one.
      // Differences at offsets 0 and 16 make one range, with 15 equal bytes between them; at 0 and
      // 17 they make two.
      for (uint32_t i = at; i < region.size && i - last <= kRangeGap; ++i)
        if (x[i] != y[i]) {
          last = i;
          ++count;
        }
      // The name is that of the range's first byte only; a long range may run on over other
      // symbols.
      std::string name = region.name;
      if (names)
        if (const std::string symbol = names->at(region.base + at, region.base, region.base + region.size); !symbol.empty()) name += ", " + symbol;
      out.add_line("memory " + hex32(region.base + at) + ".." + hex32(region.base + last) + " (" + name +
                   "): " + std::to_string(count) + " of " + std::to_string(last - at + 1) + " bytes differ");
      // `last` is never below `at`, so the scan always moves forward. The equal bytes that ended
      // the range are passed over by the test at the top.
      at = last + 1;
    }
  }
}

}  // namespace

int snapshot_diff(const std::string& a_path, const std::string& b_path, const std::string& image) {
  std::string error;
  const auto a = read_snapshot(a_path, error);
  // B is read only if A could be, so `error` still holds A's message when A is the one that
  // failed.
  const auto b = a ? read_snapshot(b_path, error) : std::nullopt;
  if (!a || !b) {
    print_note(error);
    return kExitError;
  }
  Differences out;
  out.add("image", "sha256 " + hex(a->header.origin.image), "sha256 " + hex(b->header.origin.image));
  out.add("pictures", "sha256 " + hex(a->header.origin.pictures), "sha256 " + hex(b->header.origin.pictures));
  board::S3cev40& x = *a->board;
  board::S3cev40& y = *b->board;
  out.add("virtual time", exact_time(x.machine().now()), exact_time(y.machine().now()));
  out.add("board options", options_text(x), options_text(y));
  diff_core(x, y, out);
  diff_registers(x, y, out);
  diff_sections(*a, *b, out);

  // The image's symbols name memory only when it is the image of one of the two.
  std::optional<MemoryNames> names;
  if (const Reference ref = reference({{image, std::nullopt}}, "");
      ref.origin && (ref.origin->image == a->header.origin.image || ref.origin->image == b->header.origin.image)) {
    // Loading is done for the symbols alone and on a third board, since loading into either of the
    // compared ones would change the memory about to be diffed. If it fails, `names` stays empty
    // and the ranges are printed with their region only.
    board::S3cev40 scratch;
    if (const auto loaded = board::load_elf(scratch, image, error)) names.emplace(loaded->symbols);
  }
  diff_memory(x, y, names ? &*names : nullptr, out);

  for (const std::string& line : out.lines()) std::printf("%s\n", line.c_str());
  return out.lines().empty() ? kExitSame : kExitDiffer;
}

Command add_snapshot_command(CLI::App& program, const BuiltFiles& built) {
  struct Values {
    std::string image, pictures;
    std::string info_file, diff_a, diff_b;
  };
  // The options below keep references into these values, so they must outlive this function. The
  // lambda's copy of the pointer sees to that, as long as the returned Command is kept until
  // parsing and the run are over.
  const auto v = std::make_shared<Values>();
  // The defaults are set here; default_str further down only gives the text the help shows. Info
  // and diff can share `image` because exactly one of them is accepted on a command line.
  v->image = built.firmware;
  v->pictures = built.pictures;
  CLI::App* snapshot_cmd = program.add_subcommand("snapshot", "Look at snapshot files (--save, save:).");
  snapshot_cmd->require_subcommand(1);
  CLI::App* info_cmd = snapshot_cmd->add_subcommand(
      "info", "What a snapshot holds: its virtual time, image and pictures, options, core and sections.");
  info_cmd->add_option("FILE", v->info_file, "The snapshot")->required();
  info_cmd->add_option("--image", v->image, "The image to compare its image with")
      ->type_name("ELF")
      ->default_str(built.firmware);
  info_cmd->add_option("--pictures", v->pictures, "The pictures to compare its pictures with")
      ->type_name("DIR")
      ->default_str(built.pictures);
  info_cmd->footer("Exit codes: 0 read, 2 bad command line or a file that is not a snapshot this ev40 reads.");
  CLI::App* diff_cmd = snapshot_cmd->add_subcommand(
      "diff", "What differs between two snapshots: registers, blocks' registers and state, memory ranges.");
  diff_cmd->add_option("A", v->diff_a, "A snapshot")->required();
  diff_cmd->add_option("B", v->diff_b, "Another")->required();
  diff_cmd->add_option("--image", v->image, "The image whose symbols name memory, when it is the snapshots'")
      ->type_name("ELF")
      ->default_str(built.firmware);
  diff_cmd->footer("One line for each difference, \"WHAT: A's | B's\".\n"
                   "Exit codes: 0 the same, 1 different, 2 bad command line or a file that is not a snapshot.");

  return {snapshot_cmd, [v, info_cmd, diff_cmd] {
            if (info_cmd->parsed()) return snapshot_info(v->info_file, v->image, v->pictures);
            if (diff_cmd->parsed()) return snapshot_diff(v->diff_a, v->diff_b, v->image);
            return 0;
          }};
}

}  // namespace ev40::host
