/*
 * Builds address-sorted tables of functions and source lines from an ELF file, so that a code
 * address can be turned into a name or a line by binary search. load takes the functions from the
 * symbol table, then walks the DWARF units, if there are any, for line ranges and for the source
 * names that replace the symbol names. File names are stored once in a shared list, and both
 * tables refer to them by index. The lookups depend on both tables being sorted by start address.
 */
#include "host/observe/symbols.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "board/input_file.h"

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

class Files {
 public:
  explicit Files(std::vector<std::string>& names) : names_(names) {}
  int index(const char* name) {
    // The size before insertion is the new name's index: with two names stored, a third gets 2,
    // and a name seen before keeps its old number. This holds while nothing else appends to the
    // list.
    const auto [it, added] = index_.try_emplace(name, static_cast<int>(names_.size()));
    if (added) names_.emplace_back(name);
    return it->second;
  }

 private:
  std::vector<std::string>& names_;
  std::map<std::string, int> index_;
};

void read_functions(Elf* elf, std::vector<Symbols::Function>& functions) {
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));) {
    GElf_Shdr header;
    // A zero entry size would make the division below divide by zero.
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (!data) continue;
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
          sym.st_size == 0)
        continue;
      const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
      if (!name || !*name) continue;
      // A symbol value of 0x0c000101 with size 0x20 gives the range 0x0c000100 to 0x0c000120.
      const uint32_t begin = static_cast<uint32_t>(sym.st_value) & ~1u;  // bit 0: Thumb code
      functions.push_back({name, begin, begin + static_cast<uint32_t>(sym.st_size)});
    }
  }
  std::sort(functions.begin(), functions.end(),
            [](const auto& a, const auto& b) { return a.begin < b.begin; });
  // Aliases of one address: the first name stands for them.
  functions.erase(std::unique(functions.begin(), functions.end(),
                              [](const auto& a, const auto& b) { return a.begin == b.begin; }),
                  functions.end());
}

void read_lines(Dwarf_Die& cu, Files& files, std::vector<Symbols::LineRange>& lines) {
  Dwarf_Lines* table = nullptr;
  size_t count = 0;
  if (dwarf_getsrclines(&cu, &table, &count) != 0) return;
  // Written as i + 1 < count so that an empty table does not wrap around; the last row has no
  // successor and starts no range.
  for (size_t i = 0; i + 1 < count; ++i) {
    Dwarf_Line* row = dwarf_onesrcline(table, i);
    Dwarf_Line* next = dwarf_onesrcline(table, i + 1);
    bool end_sequence = false;
    Dwarf_Addr begin = 0, end = 0;
    int line = 0;
    if (!row || !next || dwarf_lineendsequence(row, &end_sequence) != 0 || end_sequence ||
        dwarf_lineaddr(row, &begin) != 0 || dwarf_lineaddr(next, &end) != 0 || end <= begin ||
        dwarf_lineno(row, &line) != 0 || line <= 0)
      continue;
    const char* file = dwarf_linesrc(row, nullptr, nullptr);
    if (!file) continue;
    lines.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), files.index(file), line});
  }
}

// A function with code as its DWARF subprogram gives it: its name as written in the source
// (the symbol table has C++'s mangled one) and where it is declared.
struct Declaration {
  std::string name;
  int file, line;
};

void read_declarations(Dwarf_Die& die, Files& files, std::map<uint32_t, Declaration>& where) {
  Dwarf_Die child;
  if (dwarf_child(&die, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    Dwarf_Addr low = 0;
    int line = 0;
    // A subprogram without a low address, such as a mere declaration, has no code here and is
    // passed over.
    if (tag == DW_TAG_subprogram && dwarf_lowpc(&child, &low) == 0 && dwarf_decl_line(&child, &line) == 0) {
      Dwarf_Attribute attribute;
      // The integrating lookup follows references to the abstract origin or the specification, so
      // a member function defined outside its class still finds its name.
      const char* name = dwarf_formstring(dwarf_attr_integrate(&child, DW_AT_name, &attribute));
      if (const char* file = dwarf_decl_file(&child); file && name)
        where.try_emplace(static_cast<uint32_t>(low) & ~1u, Declaration{name, files.index(file), line});
    }
    // Functions can be nested in these scopes, so they are searched as well; other kinds of entry
    // are not entered.
    if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type)
      read_declarations(child, files, where);
  } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::unique_ptr<Symbols> Symbols::load(const std::string& path, std::string& error) {
  std::string why;
  if (!board::check_input_file(path, why)) {
    error = path + ": " + why;
    return nullptr;
  }
  OpenElf file;
  // libelf requires the version call before a file is opened with it. Whatever was opened before a
  // failing step is released by OpenElf.
  if (elf_version(EV_CURRENT) == EV_NONE || (file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
      !(file.elf = elf_begin(file.fd, ELF_C_READ, nullptr)) || elf_kind(file.elf) != ELF_K_ELF) {
    error = path + ": cannot read its symbols (not an ELF file)";
    return nullptr;
  }
  auto symbols = std::make_unique<Symbols>();
  read_functions(file.elf, symbols->functions_);
  file.dwarf = dwarf_begin_elf(file.elf, DWARF_C_READ, nullptr);
  if (file.dwarf) {
    Files files(symbols->files_);
    std::map<uint32_t, Declaration> declared;
    Dwarf_Off offset = 0, next = 0;
    size_t header_size = 0;
    // The walk ends at the first nonzero result, which libdw gives after the last unit and also on
    // an error.
    while (dwarf_nextcu(file.dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      // The unit's top entry comes right after its header.
      if (dwarf_offdie(file.dwarf, offset + header_size, &cu)) {
        read_lines(cu, files, symbols->lines_);
        read_declarations(cu, files, declared);
      }
      offset = next;
    }
    // Units may come in any address order, so the ranges are sorted once all have been read.
    std::sort(symbols->lines_.begin(), symbols->lines_.end(),
              [](const auto& a, const auto& b) { return a.begin < b.begin; });
    // The addresses match because both sides had bit 0 cleared. A function without a declaration
    // keeps its symbol name and file -1.
    for (Function& f : symbols->functions_)
      if (const auto it = declared.find(f.begin); it != declared.end()) {
        f.name = it->second.name;
        f.file = it->second.file;
        f.line = it->second.line;
      }
  }
  // Starting from an inverted range means that with no functions and no lines begin stays above
  // end, and both members keep their zeros.
  uint32_t begin = ~0u, end = 0;
  for (const Function& f : symbols->functions_) begin = std::min(begin, f.begin), end = std::max(end, f.end);
  for (const LineRange& l : symbols->lines_) begin = std::min(begin, l.begin), end = std::max(end, l.end);
  if (begin < end) symbols->code_begin_ = begin, symbols->code_end_ = end;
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
