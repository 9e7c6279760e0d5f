#include "board/loader.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/boot_rom.h"
#include "files/input_file.h"

namespace ev40::board {

const Picture kPictures[10] = {
    {"VERDURAS", 0x0c210000}, {"GUISANTES", 0x0c220000}, {"PIMIENTOS", 0x0c230000},
    {"TOMATES", 0x0c240000},  {"BERENJENAS", 0x0c250000}, {"FRUTAS", 0x0c260000},
    {"FRESAS", 0x0c270000},   {"PLATANOS", 0x0c280000},  {"NARANJAS", 0x0c290000},
    {"PERAS", 0x0c2a0000},
};

namespace {

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string outside_memory(uint32_t address, uint64_t size) {
  return format("0x%08x..0x%08llx (%llu bytes) is outside RAM and ROM", address,
                static_cast<unsigned long long>(address + size - 1),
                static_cast<unsigned long long>(size));
}

// Limits of what an image for this board can be. Its segments lie in the board's memories
// without overlapping, so together they hold at most ROM + SDRAM + SRAM (about 10 MB); a linked
// image has a handful of program headers, a few dozen sections and some thousands of symbols.
// Anything beyond these is refused before any work is done for it.
constexpr size_t kMaxProgramHeaders = 256;
constexpr size_t kMaxSections = 4096;
constexpr uint64_t kMaxSymbolTable = 4u << 20;   // bytes of symbols (256 Ki of them)
constexpr uint64_t kMaxStringTable = 16u << 20;  // bytes of their names

// The ELF header, read by the loader itself: libelf sizes its tables from the counts in it,
// so they are checked first. `why` says what the file is instead.
bool read_header(const files::InputFile& file, Elf32_Ehdr& header, size_t& sections, size_t& programs,
                 std::string& why) {
  if (file.size() < EI_NIDENT) {
    why = "not an ELF file";
    return false;
  }
  unsigned char ident[EI_NIDENT];
  if (!file.read_at(0, ident, sizeof ident, why)) return false;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    why = "not an ELF file";
    return false;
  }
  if (ident[EI_CLASS] != ELFCLASS32) {
    why = ident[EI_CLASS] == ELFCLASS64 ? "a 64-bit ELF file, not a 32-bit ARM image"
                                        : "an ELF file of unknown class";
    return false;
  }
  if (ident[EI_DATA] != ELFDATA2LSB) {
    why = "a big-endian ELF file; the board runs little-endian";
    return false;
  }
  if (file.size() < sizeof header) {
    why = "bad ELF header: the file ends inside it";
    return false;
  }
  if (!file.read_at(0, &header, sizeof header, why)) return false;
  if (header.e_machine != EM_ARM) {
    why = format("not an ARM image (ELF machine %u)", static_cast<unsigned>(header.e_machine));
    return false;
  }
  if (header.e_type != ET_EXEC) {
    why = format("not an executable (ELF type %u)", static_cast<unsigned>(header.e_type));
    return false;
  }
  // Counts too large for the header's fields are kept in section header 0.
  Elf32_Shdr first{};
  const bool extended = header.e_shoff != 0 && (header.e_shnum == 0 || header.e_phnum == PN_XNUM);
  if (extended && (header.e_shoff > file.size() || file.size() - header.e_shoff < sizeof first ||
                   !file.read_at(header.e_shoff, &first, sizeof first, why))) {
    why = "bad section header 0: outside the file";
    return false;
  }
  sections = header.e_shoff == 0 ? 0 : header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  programs = header.e_phnum != PN_XNUM ? header.e_phnum : first.sh_info;
  if (sections > kMaxSections) {
    why = format("%zu section headers; an image for this board has at most %zu", sections, kMaxSections);
    return false;
  }
  if (programs > kMaxProgramHeaders) {
    why = format("%zu program headers; an image for this board has at most %zu", programs,
                 kMaxProgramHeaders);
    return false;
  }
  if (programs == 0) {
    why = "no loadable segment";
    return false;
  }
  if (header.e_phentsize != sizeof(Elf32_Phdr) || header.e_phoff > file.size() ||
      (file.size() - header.e_phoff) / sizeof(Elf32_Phdr) < programs) {
    why = "bad program headers: outside the file or of the wrong size";
    return false;
  }
  return true;
}

struct Segment {
  uint32_t address;
  std::vector<uint8_t> bytes;  // from the file; zeros follow up to memory_size
  uint32_t memory_size;
};

// The PT_LOAD segments, their bytes read from the file: each must lie in one memory, and no
// two may overlap.
bool read_segments(const files::InputFile& file, const Elf32_Ehdr& header, size_t count, S3cev40& board,
                   std::vector<Segment>& segments, std::string& why) {
  std::vector<Elf32_Phdr> programs(count);
  if (!file.read_at(header.e_phoff, programs.data(), count * sizeof(Elf32_Phdr), why)) return false;
  for (const Elf32_Phdr& ph : programs) {
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const uint32_t address = ph.p_paddr;
    if (ph.p_filesz > ph.p_memsz) {
      why = format("segment at 0x%08x has more bytes in the file (%u) than in memory (%u)", address,
                   ph.p_filesz, ph.p_memsz);
      return false;
    }
    if (ph.p_memsz > 0xffffffffu - address + 1ull ||
        !board.machine().bus().host_address(address, ph.p_memsz)) {
      why = "segment " + outside_memory(address, ph.p_memsz);
      return false;
    }
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset) {
      why = format("segment at 0x%08x is larger than the file holds", address);
      return false;
    }
    segments.push_back({address, {}, ph.p_memsz});
  }
  if (segments.empty()) {
    why = "no loadable segment";
    return false;
  }
  std::vector<const Segment*> by_address;
  for (const Segment& s : segments) by_address.push_back(&s);
  std::sort(by_address.begin(), by_address.end(),
            [](const Segment* a, const Segment* b) { return a->address < b->address; });
  for (size_t i = 1; i < by_address.size(); ++i) {
    const Segment& a = *by_address[i - 1];
    const Segment& b = *by_address[i];
    if (uint64_t{a.address} + a.memory_size > b.address) {
      why = format("segments at 0x%08x (%u bytes) and 0x%08x (%u bytes) overlap", a.address,
                   a.memory_size, b.address, b.memory_size);
      return false;
    }
  }
  // Every segment checked: now their bytes (bounded by the memories they go to).
  size_t next = 0;
  for (const Elf32_Phdr& ph : programs) {
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    Segment& s = segments[next++];
    s.bytes.resize(ph.p_filesz);
    if (!file.read_at(ph.p_offset, s.bytes.data(), s.bytes.size(), why)) return false;
  }
  return true;
}

// The libelf handle on an open file, for the symbol table.
class ElfHandle {
 public:
  ~ElfHandle() {
    if (elf_) elf_end(elf_);
  }
  bool open(int fd, std::string& why) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
      why = "libelf is out of date";
      return false;
    }
    elf_ = elf_begin(fd, ELF_C_READ, nullptr);  // read as asked for, not mapped whole
    if (!elf_ || elf_kind(elf_) != ELF_K_ELF) {
      why = format("cannot read: %s", elf_errmsg(-1));
      return false;
    }
    return true;
  }
  Elf* get() const { return elf_; }

 private:
  Elf* elf_ = nullptr;
};

// The symbol tables and their names must be of a size an image can have.
bool check_symbol_tables(Elf* elf, std::string& why) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    GElf_Shdr names{};
    Elf_Scn* strings = elf_getscn(elf, sh.sh_link);
    if (sh.sh_size > kMaxSymbolTable || (strings && gelf_getshdr(strings, &names) && names.sh_size > kMaxStringTable)) {
      why = format("a symbol table of %llu bytes with %llu bytes of names; an image for this board "
                   "has at most %llu and %llu",
                   static_cast<unsigned long long>(sh.sh_size), static_cast<unsigned long long>(names.sh_size),
                   static_cast<unsigned long long>(kMaxSymbolTable),
                   static_cast<unsigned long long>(kMaxStringTable));
      return false;
    }
  }
  return true;
}

// Functions, objects and the linker's global labels; not sections, files or the assembler's
// mapping symbols ($a, $d, $t). A global name wins over a local one of the same name.
void collect_symbols(Elf* elf, std::map<std::string, uint32_t>& symbols) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym) || sym.st_shndx == SHN_UNDEF) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      const int bind = GELF_ST_BIND(sym.st_info);
      const bool wanted = type == STT_FUNC || type == STT_OBJECT ||
                          (type == STT_NOTYPE && bind != STB_LOCAL);
      if (!wanted) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (!name || !*name || name[0] == '$') continue;
      const uint32_t value = static_cast<uint32_t>(sym.st_value);
      if (bind == STB_LOCAL)
        symbols.emplace(name, value);
      else
        symbols[name] = value;
    }
  }
}

}  // namespace

std::optional<Image> load_elf(S3cev40& board, const std::string& path, std::string& error) {
  files::InputFile file;
  ElfHandle elf;
  std::string why;
  Elf32_Ehdr header;
  size_t sections = 0, programs = 0;
  std::vector<Segment> segments;
  if (!file.open(path, why) || !read_header(file, header, sections, programs, why) ||
      !read_segments(file, header, programs, board, segments, why) || !elf.open(file.fd(), why) ||
      !check_symbol_tables(elf.get(), why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  sim::SystemBus& bus = board.machine().bus();
  for (const Segment& s : segments) {
    if (s.memory_size == 0) continue;
    uint8_t* memory = bus.host_address(s.address, s.memory_size);
    if (!s.bytes.empty()) std::memcpy(memory, s.bytes.data(), s.bytes.size());  // none in a .bss-only segment
    std::memset(memory + s.bytes.size(), 0, s.memory_size - s.bytes.size());
  }
  Image image;
  collect_symbols(elf.get(), image.symbols);
  const auto main = image.symbols.find("main");
  image.entry = main != image.symbols.end() ? main->second : header.e_entry;
  set_entry(board, image.entry);
  return image;
}

namespace {

// An open file's bytes at `address`. Where they go is checked before a byte is read (for an
// empty file too), so that no more is read than fits.
bool load_file(S3cev40& board, const files::InputFile& file, const std::string& path, uint32_t address,
               std::string& error) {
  const uint64_t size = file.size();
  const uint64_t span = std::max<uint64_t>(size, 1);
  if (span > 0xffffffffu - address + 1ull || !board.machine().bus().host_address(address, span)) {
    error = path + ": " +
            (size == 0 ? format("an empty file, and 0x%08x is outside RAM and ROM", address) : outside_memory(address, size));
    return false;
  }
  std::vector<uint8_t> bytes(size);
  std::string why;
  if (!file.read_at(0, bytes.data(), bytes.size(), why)) {
    error = path + ": " + why;
    return false;
  }
  board.machine().bus().poke_memory(address, bytes.data(), bytes.size());
  return true;
}

}  // namespace

bool load_raw(S3cev40& board, const std::string& path, uint32_t address, std::string& error) {
  files::InputFile file;
  std::string why;
  if (!file.open(path, why)) {
    error = path + ": " + why;
    return false;
  }
  return load_file(board, file, path, address, error);
}

void set_entry(S3cev40& board, uint32_t entry) {
  board.machine().bus().poke_memory(boot_rom::kEntryWord, &entry, sizeof entry);
}

std::string picture_file_name(const Picture& picture) {
  std::string name = picture.name;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + ".bmp";
}

void load_pictures(S3cev40& board, const std::string& folder, std::vector<std::string>& missing) {
  for (const Picture& picture : kPictures) {
    const std::string path = folder + "/" + picture_file_name(picture);
    files::InputFile file;
    std::string why;
    if (!file.open(path, why)) {
      missing.push_back(why == "no such file" ? path : path + ": " + why);
      continue;
    }
    if (file.size() > kPictureSlotSize) {
      missing.push_back(path + ": larger than its 64 KB");
      continue;
    }
    std::string error;
    if (!load_file(board, file, path, picture.address, error)) missing.push_back(error);
  }
}

}  // namespace ev40::board
