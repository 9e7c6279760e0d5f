#include "board/loader.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "board/boot_rom.h"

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

// The libelf handle and its file, closed on every path.
class ElfFile {
 public:
  ~ElfFile() {
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& path, std::string& why) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
      why = "libelf is out of date";
      return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      why = format("cannot open: %s", std::strerror(errno));
      return false;
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_) {
      why = format("cannot read: %s", elf_errmsg(-1));
      return false;
    }
    return true;
  }
  Elf* get() const { return elf_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

// Refuses anything but a little-endian 32-bit ARM executable; `why` says what it is instead.
bool check_header(Elf* elf, GElf_Ehdr& header, std::string& why) {
  if (elf_kind(elf) != ELF_K_ELF) {
    why = "not an ELF file";
    return false;
  }
  const char* ident = elf_getident(elf, nullptr);
  if (!ident) {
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
  if (!gelf_getehdr(elf, &header)) {
    why = format("bad ELF header: %s", elf_errmsg(-1));
    return false;
  }
  if (header.e_machine != EM_ARM) {
    why = format("not an ARM image (ELF machine %u)", static_cast<unsigned>(header.e_machine));
    return false;
  }
  if (header.e_type != ET_EXEC) {
    why = format("not an executable (ELF type %u)", static_cast<unsigned>(header.e_type));
    return false;
  }
  return true;
}

struct Segment {
  uint32_t address;
  const uint8_t* bytes;
  size_t file_size;
  uint32_t memory_size;
};

bool collect_segments(Elf* elf, S3cev40& board, std::vector<Segment>& segments, std::string& why) {
  size_t file_size = 0;
  const char* file = elf_rawfile(elf, &file_size);
  size_t count = 0;
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) && header.e_phnum == 0) {
    why = "no loadable segment";
    return false;
  }
  if (!file || elf_getphdrnum(elf, &count) != 0) {
    why = format("bad program headers: %s", elf_errmsg(-1));
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) {
      why = format("bad program header %zu: %s", i, elf_errmsg(-1));
      return false;
    }
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const uint32_t address = static_cast<uint32_t>(ph.p_paddr);
    if (ph.p_filesz > ph.p_memsz || ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset) {
      why = format("segment at 0x%08x is larger than the file holds", address);
      return false;
    }
    if (ph.p_memsz > 0xffffffffu - address + 1ull ||
        !board.machine().bus().host_address(address, ph.p_memsz)) {
      why = "segment " + outside_memory(address, ph.p_memsz);
      return false;
    }
    segments.push_back({address, reinterpret_cast<const uint8_t*>(file) + ph.p_offset,
                        static_cast<size_t>(ph.p_filesz), static_cast<uint32_t>(ph.p_memsz)});
  }
  if (segments.empty()) {
    why = "no loadable segment";
    return false;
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
  ElfFile file;
  std::string why;
  GElf_Ehdr header;
  std::vector<Segment> segments;
  if (!file.open(path, why) || !check_header(file.get(), header, why) ||
      !collect_segments(file.get(), board, segments, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  sim::SystemBus& bus = board.machine().bus();
  for (const Segment& s : segments) {
    uint8_t* memory = bus.host_address(s.address, s.memory_size);
    std::memcpy(memory, s.bytes, s.file_size);
    std::memset(memory + s.file_size, 0, s.memory_size - s.file_size);
  }
  Image image;
  collect_symbols(file.get(), image.symbols);
  const auto main = image.symbols.find("main");
  image.entry = main != image.symbols.end() ? main->second : static_cast<uint32_t>(header.e_entry);
  set_entry(board, image.entry);
  return image;
}

bool load_raw(S3cev40& board, const std::string& path, uint32_t address, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    error = path + ": cannot read";
    return false;
  }
  if (bytes.empty()) return true;
  if (bytes.size() > 0xffffffffu - address + 1ull ||
      !board.machine().bus().poke_memory(address, bytes.data(), bytes.size())) {
    error = path + ": " + outside_memory(address, bytes.size());
    return false;
  }
  return true;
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
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
      missing.push_back(path);
      continue;
    }
    if (static_cast<uint64_t>(in.tellg()) > kPictureSlotSize) {
      missing.push_back(path + ": larger than its 64 KB");
      continue;
    }
    std::string error;
    if (!load_raw(board, path, picture.address, error)) missing.push_back(error);
  }
}

}  // namespace ev40::board
