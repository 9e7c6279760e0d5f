#include "host/observe/symbols.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "files/input_file.h"

namespace ev40::host {

namespace {

// Owns the descriptor and libelf's and libdw's handles of one file.
struct OpenElf {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  // The order matters: the DWARF handle was opened on the ELF handle, which in turn reads from the
  // descriptor.
  ~OpenElf() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
};

// The names libdw gives stay where they are until dwarf_end, and every row of a line table
// names its file by the same pointer: a name is looked up by its text once per pointer, not
// once per row (and runs of rows of one file find it at once).
class Files {
 public:
  explicit Files(std::vector<std::string>& names) : names_(names) {}
  int index(const char* name) {
    if (name == last_name_) return last_index_;
    const auto [seen, new_pointer] = by_pointer_.try_emplace(name, 0);
    if (new_pointer) {
      const auto [it, added] = index_.try_emplace(name, static_cast<int>(names_.size()));
      if (added) names_.emplace_back(name);
      seen->second = it->second;
    }
    last_name_ = name;
    last_index_ = seen->second;
    return last_index_;
  }

 private:
  std::vector<std::string>& names_;
  std::map<std::string, int> index_;
  std::unordered_map<const char*, int> by_pointer_;
  const char* last_name_ = nullptr;
  int last_index_ = 0;
};

// The image's code: its executable sections whose bytes the file holds, by address. Whatever
// is built by address (the lines here, the counts of coverage and profiles) stays within them.
class Code {
 public:
  Code(Elf* elf, uint64_t file_size) {
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));) {
      GElf_Shdr h;
      constexpr uint64_t kFlags = SHF_ALLOC | SHF_EXECINSTR;
      if (!gelf_getshdr(section, &h) || h.sh_type != SHT_PROGBITS || (h.sh_flags & kFlags) != kFlags ||
          h.sh_size == 0 || h.sh_offset > file_size || h.sh_size > file_size - h.sh_offset ||
          h.sh_addr > UINT32_MAX || h.sh_size > UINT32_MAX - h.sh_addr)
        continue;
      sections_.push_back({h.sh_addr, h.sh_addr + h.sh_size});
      bytes_ += h.sh_size;
    }
    std::sort(sections_.begin(), sections_.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  }
  struct Section {
    uint64_t begin, end;
  };
  bool empty() const { return sections_.empty(); }
  uint64_t begin() const { return sections_.empty() ? UINT64_MAX : sections_.front().begin; }
  uint64_t end() const {
    uint64_t end = 0;
    for (const Section& s : sections_) end = std::max(end, s.end);
    return end;
  }
  uint64_t bytes() const { return bytes_; }
  // The section that holds `address` or ends at it; nullptr when none does.
  const Section* at(uint64_t address) const {
    auto it = std::upper_bound(sections_.begin(), sections_.end(), address,
                               [](uint64_t a, const Section& s) { return a < s.begin; });
    if (it == sections_.begin()) return nullptr;
    --it;
    return address <= it->end ? &*it : nullptr;
  }

 private:
  std::vector<Section> sections_;
  uint64_t bytes_ = 0;
};

// The most address space between the image's code sections that is followed.
constexpr uint64_t kMostGap = uint64_t{1} << 20;

std::string hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
  return text;
}

// Ranges sorted by address made disjoint: each ends where the next begins, if not before; those
// left empty go. Each halfword of code is then one function's and one line's, and what is built
// range by range (a profile's function of each halfword) stays within the size of the code.
template <typename Range>
void end_before_next(std::vector<Range>& ranges) {
  for (size_t i = 0; i + 1 < ranges.size(); ++i) ranges[i].end = std::min(ranges[i].end, ranges[i + 1].begin);
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const Range& r) { return r.end <= r.begin; }),
               ranges.end());
}

// The functions of the symbol table that lie in the image's code; one without a name is named
// by its address.
void read_functions(Elf* elf, const Code& code, std::vector<Symbols::Function>& functions) {
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (!data) continue;
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
          sym.st_size == 0)
        continue;
      const uint64_t begin = sym.st_value & ~uint64_t{1};  // bit 0: Thumb code
      const Code::Section* in = code.at(begin);
      if (!in || begin == in->end || sym.st_size > in->end - begin) continue;
      const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
      functions.push_back({name && *name ? name : hex(begin, 8), static_cast<uint32_t>(begin),
                           static_cast<uint32_t>(begin + sym.st_size)});
    }
  }
  std::sort(functions.begin(), functions.end(),
            [](const auto& a, const auto& b) { return a.begin < b.begin; });
  // Aliases of one address: the first name stands for them.
  functions.erase(std::unique(functions.begin(), functions.end(),
                              [](const auto& a, const auto& b) { return a.begin == b.begin; }),
                  functions.end());
  end_before_next(functions);
}

// The rows of one unit's line table as ranges of the image's code, in `lines`; the rows before
// another at its address (statements whose code the compiler merged into the next one's) as
// the same range, in `merged`. False when the table is damaged: libdw refuses it, or a row lies
// above the code or between its sections. Rows below the code are those of code the linker
// dropped, which it puts at 0 on: they are left out.
bool read_lines(Dwarf_Die& cu, const Code& code, Files& files, std::vector<Symbols::LineRange>& lines,
                std::vector<Symbols::LineRange>& merged) {
  Dwarf_Lines* table = nullptr;
  size_t count = 0;
  if (dwarf_getsrclines(&cu, &table, &count) != 0) return false;
  auto line_of = [&](Dwarf_Line* row, int& line, int& file) {
    const char* name = dwarf_linesrc(row, nullptr, nullptr);
    if (!name || dwarf_lineno(row, &line) != 0 || line <= 0) return false;
    file = files.index(name);
    return true;
  };
  // In address order (libdw sorts them), each row's code runs to the next row's address.
  size_t first_here = 0;  // the first row at this row's address
  Dwarf_Addr here = 0;
  for (size_t i = 0; i < count; ++i) {
    Dwarf_Line* row = dwarf_onesrcline(table, i);
    Dwarf_Addr begin = 0;
    bool end_sequence = false;
    if (!row || dwarf_lineaddr(row, &begin) != 0 || dwarf_lineendsequence(row, &end_sequence) != 0) return false;
    if (i == 0 || begin != here) first_here = i, here = begin;
    if (begin < code.begin()) continue;
    const Code::Section* in = code.at(begin);
    if (!in) return false;
    Dwarf_Line* next = i + 1 < count ? dwarf_onesrcline(table, i + 1) : nullptr;
    Dwarf_Addr end = 0;
    int line = 0, file = 0;
    if (end_sequence || begin == in->end || !next || dwarf_lineaddr(next, &end) != 0 || end <= begin ||
        !line_of(row, line, file))
      continue;
    end = std::min<Dwarf_Addr>(end, in->end);
    lines.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), file, line});
    for (size_t before = first_here; before < i; ++before) {
      Dwarf_Line* other = dwarf_onesrcline(table, before);
      int other_line = 0, other_file = 0;
      if (other && dwarf_lineendsequence(other, &end_sequence) == 0 && !end_sequence &&
          line_of(other, other_line, other_file) && (other_line != line || other_file != file))
        merged.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), other_file, other_line});
    }
  }
  return true;
}

// The name of a DWARF string section of the image whose last string runs past its end (libdw
// hands out its strings as they are), or nullptr when none does.
const char* unended_strings(Elf* elf) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return nullptr;
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));) {
    GElf_Shdr header;
    const char* name = gelf_getshdr(section, &header) ? elf_strptr(elf, names, header.sh_name) : nullptr;
    if (!name || (std::strcmp(name, ".debug_str") != 0 && std::strcmp(name, ".debug_line_str") != 0)) continue;
    const Elf_Data* data = elf_getdata(section, nullptr);
    if (data && data->d_size > 0 && static_cast<const char*>(data->d_buf)[data->d_size - 1] != '\0') return name;
  }
  return nullptr;
}

// A function with code as its DWARF subprogram gives it: its name as written in the source
// (the symbol table has C++'s mangled one) and where it is declared.
struct Declaration {
  std::string name;
  int file, line;
};

// Namespaces and classes nest this deep at most here: a deeper nesting is damage, not code.
constexpr int kMostNesting = 64;

// An inlined call's ranges this many at most: a compiler splits one into a few.
constexpr int kMostRanges = 256;

// What the inlined calls within a function's DIE give: each a call of its function, and the
// call's line (in the unit's `sources`) for the code of its ranges.
struct Inlined {
  const Code& code;
  Files& files;
  Dwarf_Files* sources;
  std::vector<Symbols::InlinedCall>& calls;
  std::vector<Symbols::LineRange>& call_lines;

  void read(Dwarf_Die& die, int depth) {
    Dwarf_Die child;
    if (depth > kMostNesting || dwarf_child(&die, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_inlined_subroutine) add(child);
      if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) read(child, depth + 1);
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  // Whether [begin, end) holds code; clipped to its section.
  bool clip(Dwarf_Addr& begin, Dwarf_Addr& end) const {
    if (begin < code.begin()) return false;
    const Code::Section* in = code.at(begin);
    if (!in || begin >= in->end) return false;
    end = std::min<Dwarf_Addr>(end, in->end);
    return end > begin;
  }

  void add(Dwarf_Die& call) {
    Dwarf_Attribute attribute;
    Dwarf_Word call_file = 0, call_line = 0;
    const char* call_source = nullptr;
    if (sources && dwarf_formudata(dwarf_attr(&call, DW_AT_call_file, &attribute), &call_file) == 0 &&
        dwarf_formudata(dwarf_attr(&call, DW_AT_call_line, &attribute), &call_line) == 0 && call_line > 0 &&
        call_line <= INT32_MAX)
      call_source = dwarf_filesrc(sources, call_file, nullptr, nullptr);
    Dwarf_Addr base = 0, begin = 0, end = 0, lowest = UINT64_MAX;
    ptrdiff_t offset = 0;
    for (int n = 0; n < kMostRanges && (offset = dwarf_ranges(&call, offset, &base, &begin, &end)) > 0; ++n) {
      lowest = std::min(lowest, begin);
      if (call_source && clip(begin, end))
        call_lines.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), files.index(call_source),
                              static_cast<int>(call_line)});
    }
    Dwarf_Addr entry = 0;
    if (dwarf_entrypc(&call, &entry) != 0) entry = lowest;
    Dwarf_Addr entry_end = entry + 2;
    const char* name = dwarf_formstring(dwarf_attr_integrate(&call, DW_AT_name, &attribute));
    const char* file = dwarf_decl_file(&call);
    int line = 0;
    if (name && *name && file && dwarf_decl_line(&call, &line) == 0 && line > 0 && clip(entry, entry_end))
      calls.push_back({name, files.index(file), line, static_cast<uint32_t>(entry) & ~1u});
  }
};

void read_declarations(Dwarf_Die& die, Files& files, std::map<uint32_t, Declaration>& where, Inlined& inlined,
                       int depth = 0) {
  Dwarf_Die child;
  if (depth > kMostNesting || dwarf_child(&die, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    Dwarf_Addr low = 0;
    int line = 0;
    if (tag == DW_TAG_subprogram && dwarf_lowpc(&child, &low) == 0 && dwarf_decl_line(&child, &line) == 0) {
      Dwarf_Attribute attribute;
      const char* name = dwarf_formstring(dwarf_attr_integrate(&child, DW_AT_name, &attribute));
      if (const char* file = dwarf_decl_file(&child); file && name)
        where.try_emplace(static_cast<uint32_t>(low) & ~1u, Declaration{name, files.index(file), line});
    }
    if (tag == DW_TAG_subprogram) inlined.read(child, depth + 1);
    if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type)
      read_declarations(child, files, where, inlined, depth + 1);
  } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::unique_ptr<Symbols> Symbols::load(const std::string& path, std::string& error) {
  std::string why;
  if (!files::check_input_file(path, why)) {
    error = path + ": " + why;
    return nullptr;
  }
  OpenElf file;
  if (elf_version(EV_CURRENT) == EV_NONE || (file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
      !(file.elf = elf_begin(file.fd, ELF_C_READ, nullptr)) || elf_kind(file.elf) != ELF_K_ELF) {
    error = path + ": cannot read its symbols (not an ELF file)";
    return nullptr;
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    error = path + ": cannot read its symbols (" + std::strerror(errno) + ")";
    return nullptr;
  }
  const Code code(file.elf, static_cast<uint64_t>(st.st_size));
  // Coverage and profiles keep counts for every halfword from the code's first to its last:
  // sections far apart would make that far more than the image holds.
  if (!code.empty() && code.end() - code.begin() > code.bytes() + kMostGap) {
    error = path + ": its code sections are spread over " + hex(code.end() - code.begin()) +
            " bytes of addresses; at most " + std::to_string(kMostGap >> 20) + " MB between them is followed";
    return nullptr;
  }
  auto symbols = std::make_unique<Symbols>();
  read_functions(file.elf, code, symbols->functions_);
  file.dwarf = dwarf_begin_elf(file.elf, DWARF_C_READ, nullptr);
  if (const char* strings = file.dwarf ? unended_strings(file.elf) : nullptr) {
    error = std::string(strings) + " of " + path + " damaged: its last string runs past its end";
    return nullptr;
  }
  if (file.dwarf) {
    Files files(symbols->files_);
    std::map<uint32_t, Declaration> declared;
    std::set<Dwarf_Word> tables;
    Dwarf_Off offset = 0, next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(file.dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      Dwarf_Attribute attribute;
      Dwarf_Word table = 0;
      if (dwarf_offdie(file.dwarf, offset + header_size, &cu)) {
        // A unit that names no line table has none to read, and one that names a table read
        // before adds nothing.
        if (dwarf_formudata(dwarf_attr(&cu, DW_AT_stmt_list, &attribute), &table) == 0 &&
            tables.insert(table).second && !read_lines(cu, code, files, symbols->lines_, symbols->also_lines_)) {
          error = "line table of " + path + " damaged at offset " + hex(table);
          return nullptr;
        }
        Dwarf_Files* sources = nullptr;
        size_t source_count = 0;
        if (dwarf_getsrcfiles(&cu, &sources, &source_count) != 0) sources = nullptr;
        Inlined inlined{code, files, sources, symbols->inlined_calls_, symbols->also_lines_};
        read_declarations(cu, files, declared, inlined);
      }
      offset = next;
    }
    // Each unit's rows come sorted, and the units mostly in address order: sorted, they are
    // left as they are.
    auto by_begin = [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; };
    if (!std::is_sorted(symbols->lines_.begin(), symbols->lines_.end(), by_begin))
      std::stable_sort(symbols->lines_.begin(), symbols->lines_.end(), by_begin);
    end_before_next(symbols->lines_);
    std::sort(symbols->also_lines_.begin(), symbols->also_lines_.end(), [](const auto& a, const auto& b) {
      if (a.begin != b.begin) return a.begin < b.begin;
      if (a.end != b.end) return a.end < b.end;
      return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    auto same_range = [](const auto& a, const auto& b) {
      return std::tie(a.begin, a.end, a.file, a.line) == std::tie(b.begin, b.end, b.file, b.line);
    };
    symbols->also_lines_.erase(std::unique(symbols->also_lines_.begin(), symbols->also_lines_.end(), same_range),
                               symbols->also_lines_.end());
    // One instance named by two units' DIEs is one call.
    auto& calls = symbols->inlined_calls_;
    auto call_key = [](const InlinedCall& c) { return std::tie(c.entry, c.file, c.line, c.name); };
    std::sort(calls.begin(), calls.end(), [&](const auto& a, const auto& b) { return call_key(a) < call_key(b); });
    calls.erase(std::unique(calls.begin(), calls.end(), [&](const auto& a, const auto& b) { return call_key(a) == call_key(b); }),
                calls.end());
    for (Function& f : symbols->functions_)
      if (const auto it = declared.find(f.begin); it != declared.end()) {
        // A name that a damaged string table left empty: the symbol's stands.
        if (!it->second.name.empty()) f.name = it->second.name;
        f.file = it->second.file;
        f.line = it->second.line;
      }
  }
  if (!code.empty()) {
    symbols->code_begin_ = static_cast<uint32_t>(code.begin());
    symbols->code_end_ = static_cast<uint32_t>(code.end());
  }
  return symbols;
}

const Symbols::Function* Symbols::function_at(uint32_t address) const {
  // Finds the first function that starts above the address and steps back one. With [0x100, 0x120)
  // and [0x140, 0x160), address 0x130 steps back to the first, lies past its end and gives
  // nullptr.
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](uint32_t a, const Function& f) { return a < f.begin; });
  if (it == functions_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

const Symbols::LineRange* Symbols::line_at(uint32_t address) const {
  auto it = std::upper_bound(lines_.begin(), lines_.end(), address,
                             [](uint32_t a, const LineRange& l) { return a < l.begin; });
  if (it == lines_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

}  // namespace ev40::host
