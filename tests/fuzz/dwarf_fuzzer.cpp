// The DWARF reader (the symbols of coverage, profiles and traces) on any debug information: the
// input is a list of sections, each its name, a NUL, its size (4 bytes, little-endian) and its
// bytes, which the harness puts in an ARM executable after 16 KB of code at the firmware's load
// address (.symtab and .strtab as the symbol table, the rest as they are). The reader gives
// the symbols or one line; its functions and lines lie in that code, apart, every function has
// a name and every line a file, and coverage and a profile are built from it. The seeds are the
// firmware's and the coverage test program's (observed.elf) debug sections and symbol tables.
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/observe/coverage.h"
#include "host/observe/profile.h"
#include "host/observe/symbols.h"
#include "scratch.h"
#include "sim/machine.h"

namespace {

constexpr uint32_t kCode = 0x0c100000, kCodeSize = 16 << 10;
constexpr size_t kMostSections = 16;

std::string image_of(const uint8_t* data, size_t size) {
  std::string out(sizeof(Elf32_Ehdr), '\0'), names(1, '\0');
  auto name = [&](const std::string& text) {
    const auto at = static_cast<uint32_t>(names.size());
    names += text + '\0';
    return at;
  };
  std::vector<Elf32_Shdr> headers(1);  // [0]: none
  auto add = [&](uint32_t name_at, uint32_t type, uint32_t flags, uint32_t address, std::string_view bytes) {
    Elf32_Shdr h{};
    h.sh_name = name_at;
    h.sh_type = type;
    h.sh_flags = flags;
    h.sh_addr = address;
    h.sh_offset = static_cast<uint32_t>(out.size());
    h.sh_size = static_cast<uint32_t>(bytes.size());
    h.sh_addralign = 1;
    out.append(bytes);
    headers.push_back(h);
    return headers.size() - 1;
  };
  add(name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kCode, std::string(kCodeSize, '\0'));
  size_t symtab = 0, strtab = 0;
  for (size_t at = 0; at < size && headers.size() <= kMostSections;) {
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data + at, 0, size - at));
    if (!nul) break;
    const std::string section(reinterpret_cast<const char*>(data + at), reinterpret_cast<const char*>(nul));
    at = static_cast<size_t>(nul - data) + 1;
    uint32_t length = 0;
    std::memcpy(&length, data + at, std::min<size_t>(4, size - at));
    at += std::min<size_t>(4, size - at);
    length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
    const std::string_view bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    const uint32_t type = section == ".symtab" ? SHT_SYMTAB : section == ".strtab" ? SHT_STRTAB : SHT_PROGBITS;
    const size_t index = add(name(section), type, 0, 0, bytes);
    if (type == SHT_SYMTAB) symtab = index, headers[index].sh_entsize = sizeof(Elf32_Sym);
    if (type == SHT_STRTAB) strtab = index;
  }
  if (symtab) headers[symtab].sh_link = static_cast<uint32_t>(strtab);
  const uint32_t names_name = name(".shstrtab");
  const size_t names_index = add(names_name, SHT_STRTAB, 0, 0, std::string(names));
  out.resize((out.size() + 3) & ~size_t{3});

  Elf32_Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = ELFCLASS32;
  e.e_ident[EI_DATA] = ELFDATA2LSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_EXEC;
  e.e_machine = EM_ARM;
  e.e_version = EV_CURRENT;
  e.e_entry = kCode;
  e.e_ehsize = sizeof e;
  e.e_shoff = static_cast<uint32_t>(out.size());
  e.e_shentsize = sizeof(Elf32_Shdr);
  e.e_shnum = static_cast<uint16_t>(headers.size());
  e.e_shstrndx = static_cast<uint16_t>(names_index);
  std::memcpy(out.data(), &e, sizeof e);
  out.append(reinterpret_cast<const char*>(headers.data()), headers.size() * sizeof(Elf32_Shdr));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ev40::host::Symbols;
  static const std::string path = ev40::fuzz::scratch_folder() + "/image.elf";
  ev40::fuzz::write_file(path, image_of(data, size));
  std::string error;
  const auto symbols = Symbols::load(path, error);
  if (!symbols) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (symbols->code_begin() != kCode || symbols->code_end() != kCode + kCodeSize) std::abort();
  // Each in the code, in address order and apart: what is built per range stays within the code.
  uint32_t after = kCode;
  for (const Symbols::Function& f : symbols->functions()) {
    if (f.name.empty() || f.begin < after || f.end > kCode + kCodeSize || f.begin >= f.end ||
        f.file >= static_cast<int>(symbols->files().size()))
      std::abort();
    after = f.end;
  }
  after = kCode;
  for (const Symbols::LineRange& l : symbols->lines()) {
    if (l.begin < after || l.end > kCode + kCodeSize || l.begin >= l.end || l.line <= 0 || l.file < 0 ||
        l.file >= static_cast<int>(symbols->files().size()) || symbols->line_at(l.begin) != &l)
      std::abort();
    after = l.end;
  }
  static ev40::sim::Machine machine;
  ev40::host::Coverage coverage(*symbols);
  coverage.tracefile("fuzz");
  ev40::host::Profile profile(*symbols, machine);
  return 0;
}
