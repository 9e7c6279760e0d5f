// The loader: what it refuses (with one line saying why, memory untouched), what it writes, the
// entry it gives the boot code, raw files and the pictures.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "board/boot_rom.h"
#include "board_test_util.h"

namespace ev40::board {
namespace {

using testing::options;
using testing::word_at;
namespace fs = std::filesystem;

// A scratch folder of its own for each test.
class LoaderTest : public ::testing::Test {
 protected:
  // The folder's name joins the process id and the test's name, so test processes running side by
  // side keep apart. Process ids get reused, so whatever an earlier run left under the same name
  // is removed before the folder is made.
  LoaderTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("ev40_loader_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // remove_all does not follow symbolic links, so the tests' links to /dev/zero go as links and
  // their target is left alone.
  ~LoaderTest() override { fs::remove_all(dir_); }

  // Creates the file or truncates an existing one, so a test may reuse a name. The stream is a
  // temporary that closes at the end of its statement: the bytes are in the file before the path
  // is returned.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path dir_;
  // A new board for each test. Its memory and entry word read 0 until something is loaded, and the
  // checks for "nothing written" and "no entry" rest on that.
  S3cev40 board_{options()};
};

// One PT_LOAD entry for elf(): `bytes` go into the file, and memory_size becomes p_memsz without
// being checked against them. A larger memory_size makes a .bss tail; a smaller one makes a
// malformed image on purpose.
struct Segment {
  uint32_t address;
  std::vector<uint8_t> bytes;
  uint32_t memory_size;
};

// An ELF executable with the given header fields and PT_LOAD segments, and no sections.
std::vector<uint8_t> elf(const std::vector<Segment>& segments, uint16_t machine = EM_ARM,
                         uint8_t data = ELFDATA2LSB, uint32_t entry = 0x0c100000) {
  // Fields not set below stay 0, among them e_shoff and e_shnum, so the image has no section table
  // and therefore no symbols.
  Elf32_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = data;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_entry = entry;
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf32_Phdr);
  h.e_phnum = static_cast<uint16_t>(segments.size());
  std::vector<uint8_t> out(sizeof h + segments.size() * sizeof(Elf32_Phdr));
  std::memcpy(out.data(), &h, sizeof h);
  for (size_t i = 0; i < segments.size(); ++i) {
    Elf32_Phdr p{};
    p.p_type = PT_LOAD;
    // The offset is the size of the output before this segment's bytes are appended. With two
    // segments the headers take 52 + 2 * 32 = 116 bytes, so the first segment's bytes start at 116
    // and, if there are 4 of them, the second's at 120.
    p.p_offset = static_cast<uint32_t>(out.size());
    p.p_vaddr = p.p_paddr = segments[i].address;
    p.p_filesz = static_cast<uint32_t>(segments[i].bytes.size());
    p.p_memsz = segments[i].memory_size;
    p.p_flags = PF_R | PF_W | PF_X;
    // The program header goes into the room reserved for it above. out.data() is asked for again
    // on each pass because the insert that follows may move the buffer.
    std::memcpy(out.data() + sizeof h + i * sizeof p, &p, sizeof p);
    out.insert(out.end(), segments[i].bytes.begin(), segments[i].bytes.end());
  }
  return out;
}

// Where a bad segment comes second, the good one before it shows that all segments are checked
// before the first is copied. The SDRAM case starts inside memory and ends at 0x0c800010, 16 bytes
// too far. In the last range, 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits, so a check on a 32-bit
// end would see a small address. The 64-bit case needs this test itself to be built as a 64-bit
// program.
TEST_F(LoaderTest, RefusesWhatIsNotALittleEndian32BitArmImageInOneLine) {
  const Segment ok{0x0c100000, {1, 2, 3, 4}, 4};
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"missing file", (dir_ / "absent.elf").string(), "no such file"},
      {"text file", write("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}), "not an ELF file"},
      {"empty file", write("empty.elf", {}), "not an ELF file"},
      {"x86 image", write("x86.elf", elf({ok}, EM_386)), "not an ARM image"},
      {"big-endian ARM image", write("be.elf", elf({ok}, EM_ARM, ELFDATA2MSB)), "big-endian"},
      {"64-bit image (this test program)", "/proc/self/exe", "64-bit"},
      {"segment above the ROM", write("high.elf", elf({ok, {0x00200000, {1}, 1}})), "outside RAM and ROM"},
      {"segment past the end of SDRAM", write("end.elf", elf({ok, {0x0c7ffff0, {}, 0x20}})), "outside RAM and ROM"},
      {"segment at the top of the address space", write("wrap.elf", elf({ok, {0xfffffff0, {}, 0x20}})), "outside RAM and ROM"},
      {"no segment", write("none.elf", elf({})), "no loadable segment"},
  };
  // All cases share one board, so a stray write by one case would also show in the ones after it.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(load_elf(board_, c.path, error)) << c.name;
    // rfind with position 0 can only match at the start: the message has to begin with the path.
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(word_at(board_, 0x0c100000), 0u) << c.name << ": nothing written";
    EXPECT_EQ(word_at(board_, boot_rom::kEntryWord), 0u) << c.name << ": no entry";
  }
}

// `bytes` with its ELF header changed by `edit`.
std::vector<uint8_t> with_header(std::vector<uint8_t> bytes, const std::function<void(Elf32_Ehdr&)>& edit) {
  // The header is copied out and back because a byte buffer promises no alignment for Elf32_Ehdr.
  // `bytes` is a copy, so the caller's image stays as it was; it must hold at least the 52 bytes
  // of a header.
  Elf32_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  edit(h);
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

// Images whose counts or segments no image for this board could have: refused from their
// headers, before any work is done for them.
TEST_F(LoaderTest, RefusesImagesNoBoardCouldHold) {
  const Segment ok{0x0c100000, {1, 2, 3, 4}, 4};
  // 200,000 program headers, the count in section header 0 (e_phnum = PN_XNUM).
  std::vector<uint8_t> extended = elf({ok});
  Elf32_Shdr first{};
  first.sh_info = 200000;
  // Taken before the resize, so that section header 0 lands right behind the segment's bytes, at
  // 52 + 32 + 4 = 88.
  const size_t shoff = extended.size();
  extended.resize(shoff + sizeof first);
  std::memcpy(extended.data() + shoff, &first, sizeof first);
  extended = with_header(extended, [&](Elf32_Ehdr& h) {
    h.e_phnum = PN_XNUM;
    h.e_shoff = static_cast<uint32_t>(shoff);
    h.e_shentsize = sizeof(Elf32_Shdr);
    h.e_shnum = 1;
  });
  // 65534 is one below PN_XNUM, so it stands for itself as a count. The first overlap exists only
  // in memory sizes: 0x0c100000 + 0x100 ends 4 bytes past 0x0c1000fc, while the file bytes end at
  // 0x0c100004. Each repeated .bss ends exactly at 0x0c800000, the end of SDRAM, so its range is
  // valid and only the repetition is wrong. Three program headers would end at 52 + 96 = 148 in a
  // file of 88 bytes.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"200000 program headers (PN_XNUM)", extended, "200000 program headers; an image for this board has at most 256"},
      {"65534 program headers", with_header(elf({ok}), [](Elf32_Ehdr& h) { h.e_phnum = 65534; }), "at most 256"},
      {"60000 sections", with_header(elf({ok}), [](Elf32_Ehdr& h) { h.e_shoff = 52; h.e_shnum = 60000; }),
       "60000 section headers; an image for this board has at most 4096"},
      {"overlapping segments", elf({{0x0c100000, {1, 2, 3, 4}, 0x100}, {0x0c1000fc, {}, 0x10}}),
       "segments at 0x0c100000 (256 bytes) and 0x0c1000fc (16 bytes) overlap"},
      {"the same .bss twice", elf({ok, {0x0c200000, {}, 0x600000}, {0x0c200000, {}, 0x600000}}), "overlap"},
      {"more file bytes than memory bytes", elf({{0x0c100000, {1, 2, 3, 4}, 2}}),
       "segment at 0x0c100000 has more bytes in the file (4) than in memory (2)"},
      {"segment bytes past the end of the file",
       [&] { auto b = elf({ok}); b.resize(b.size() - 2); return b; }(), "larger than the file holds"},
      {"program headers past the end of the file", with_header(elf({ok}), [](Elf32_Ehdr& h) { h.e_phnum = 3; }),
       "bad program headers"},
  };
  for (const auto& c : cases) {
    const std::string path = write("bad.elf", c.bytes);
    std::string error;
    EXPECT_FALSE(load_elf(board_, path, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(word_at(board_, 0x0c100000), 0u) << c.name << ": nothing written";
  }
}

// Directories, FIFOs and devices are refused before they are opened (a FIFO with no writer
// would block the open for ever, /dev/zero would never end), and a large file costs only what
// is loaded from it.
TEST_F(LoaderTest, ReadsRegularFilesOnlyAndNoMoreOfThemThanFits) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero_link = dir_ / "zero";
  // The link is judged by what it points to, while the message names the link's own path.
  fs::create_symlink("/dev/zero", zero_link);
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {dir_.string(), "a directory, not a regular file"},
      {fifo, "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
      {zero_link.string(), "a character device, not a regular file"},
  };
  // The address given to load_raw is valid SDRAM, so only the kind of file can be the reason for
  // its refusal.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(load_elf(board_, c.path, error)) << c.path;
    EXPECT_EQ(error, c.path + ": " + c.says);
    EXPECT_FALSE(load_raw(board_, c.path, 0x0c100000, error)) << c.path;
    EXPECT_EQ(error, c.path + ": " + c.says);
  }

  // An empty file still has to go somewhere in memory.
  std::string error;
  const std::string empty = write("empty.bin", {});
  EXPECT_TRUE(load_raw(board_, empty, 0x0c100000, error)) << error;
  EXPECT_FALSE(load_raw(board_, empty, 0x20000000, error));
  EXPECT_NE(error.find("outside RAM and ROM"), std::string::npos) << error;
  // A raw file larger than the memory it would go to: refused from its size.
  const std::string large = write("large.bin", {});
  // Growing the file this way leaves a hole, which takes no disk space on file systems with sparse
  // files.
  fs::resize_file(large, 1ull << 30);
  EXPECT_FALSE(load_raw(board_, large, 0x0c000000, error));
  EXPECT_NE(error.find("(1073741824 bytes) is outside RAM and ROM"), std::string::npos) << error;

  // A 1 GB ELF (sparse: only its headers and one segment hold bytes) loads, reading no more
  // than those.
  const std::string padded = write("padded.elf", elf({{0x0c100000, {1, 2, 3, 4}, 4}}));
  fs::resize_file(padded, 1ull << 30);
  // ru_maxrss is the process's peak resident memory, in kilobytes on Linux, and it never falls.
  // The difference is thus the growth beyond the earlier peak: the limit of 64 MB is far below the
  // 1 GB that reading the whole file would take.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(load_elf(board_, padded, error)) << error;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB more resident memory";
  EXPECT_EQ(word_at(board_, 0x0c100000), 0x04030201u);
}

TEST_F(LoaderTest, CopiesEachSegmentAndZeroFillsTheRestOfItsMemorySize) {
  // Fresh memory already reads 0, so without this filling a loader that skipped the zero-fill
  // would pass.
  std::vector<uint8_t> junk(256, 0xff);
  board_.machine().bus().poke_memory(0x0c100000, junk.data(), junk.size());
  board_.machine().bus().poke_memory(0x10000000, junk.data(), junk.size());
  // The entry lies 4 bytes into the first segment, which tells the ELF's entry point apart from
  // the segment's start address.
  const std::string path = write("bss.elf", elf({{0x0c100000, {1, 2, 3, 4, 5, 6, 7, 8}, 64},
                                                 {0x10000000, {}, 16}},
                                                EM_ARM, ELFDATA2LSB, 0x0c100004));
  std::string error;
  const auto image = load_elf(board_, path, error);
  ASSERT_TRUE(image) << error;
  uint8_t bytes[72];
  board_.machine().bus().read_memory(0x0c100000, bytes, sizeof bytes);
  // Bytes 0 to 7 come from the file, 8 to 63 are zero-filled up to the memory size of 64, and 64
  // to 71 keep the filling, which shows that the loader stops there.
  for (int i = 0; i < 72; ++i) EXPECT_EQ(bytes[i], i < 8 ? i + 1 : i < 64 ? 0 : 0xff) << i;
  EXPECT_EQ(word_at(board_, 0x1000000c), 0u) << "a segment of .bss alone, in the internal SRAM";
  // The first word behind the 16-byte segment is untouched.
  EXPECT_EQ(word_at(board_, 0x10000010), 0xffffffffu);
  EXPECT_EQ(image->entry, 0x0c100004u) << "no symbol table: the ELF's entry point";
  EXPECT_EQ(word_at(board_, boot_rom::kEntryWord), 0x0c100004u);
}

// A test program built by the cross toolchain: its .bss, its symbols, main as the entry.
TEST_F(LoaderTest, StartsAnImageAtMainFromItsSymbolTable) {
  std::string error;
  const auto image = load_elf(board_, testing::program_path("exceptions"), error);
  ASSERT_TRUE(image) << error;
  // An ASSERT, because at() below would throw if the symbol were absent.
  ASSERT_TRUE(image->symbols.count("main"));
  EXPECT_EQ(image->entry, image->symbols.at("main"));
  EXPECT_EQ(word_at(board_, boot_rom::kEntryWord), image->entry);
  for (const char* name : {"try_swi", "swi_handler", "patterns", "on_exception"})
    EXPECT_TRUE(image->symbols.count(name)) << name;
  // $a is the ARM ELF convention's mark for the start of ARM code, not a name from the program.
  EXPECT_FALSE(image->symbols.count("$a")) << "no mapping symbols";
  EXPECT_EQ(word_at(board_, image->entry), word_at(board_, image->symbols.at("main")));
  // A later set_entry replaces the entry that load_elf stored.
  set_entry(board_, 0x0c123456);
  EXPECT_EQ(word_at(board_, boot_rom::kEntryWord), 0x0c123456u);
}

TEST_F(LoaderTest, LoadsRawBytesAtAnAddressInsideMemoryOnly) {
  const std::string path = write("data.bin", {9, 8, 7, 6, 5});
  std::string error;
  // The odd address shows that a raw file needs no alignment.
  ASSERT_TRUE(load_raw(board_, path, 0x0c300001, error)) << error;
  uint8_t bytes[5];
  board_.machine().bus().read_memory(0x0c300001, bytes, 5);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(word_at(board_, boot_rom::kEntryWord), 0u) << "a raw file does not say where to start";

  // Starts inside SDRAM, but 5 bytes from 0x0c7ffffe end at 0x0c800003, past its end at
  // 0x0c800000.
  EXPECT_FALSE(load_raw(board_, path, 0x0c7ffffe, error));
  EXPECT_NE(error.find("outside RAM and ROM"), std::string::npos) << error;
  // The keypad answers at this address, but it is a device and not memory, so nothing may be
  // loaded there.
  EXPECT_FALSE(load_raw(board_, path, 0x06000000, error));
  EXPECT_FALSE(load_raw(board_, (dir_ / "absent.bin").string(), 0x0c300000, error));
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
}

TEST_F(LoaderTest, PutsEachPictureAtItsAddressAndNamesTheOnesMissing) {
  write("verduras.bmp", {'B', 'M', 1});
  write("peras.bmp", {'B', 'M', 2});
  // One byte more than a picture's slot holds, the smallest size that must be refused.
  write("fresas.bmp", std::vector<uint8_t>(kPictureSlotSize + 1, 'x'));
  fs::create_symlink("/dev/zero", dir_ / "naranjas.bmp");  // a device's size says nothing
  std::vector<std::string> missing;
  load_pictures(board_, dir_.string(), missing);
  // 'B', 'M', 1 are the bytes 0x42, 0x4d, 0x01, read as a little-endian word. The mask drops the
  // fourth byte, which lies beyond the 3-byte file.
  EXPECT_EQ(word_at(board_, 0x0c210000) & 0xffffff, 0x014d42u);
  EXPECT_EQ(word_at(board_, 0x0c2a0000) & 0xffffff, 0x024d42u);
  EXPECT_EQ(word_at(board_, 0x0c270000), 0u) << "too large: not loaded";
  // Ten pictures are looked for and two were loaded, which leaves eight. The entries follow the
  // loader's own order, so the indices below depend on which pictures were loaded.
  ASSERT_EQ(missing.size(), 8u);
  EXPECT_NE(missing[0].find("guisantes.bmp"), std::string::npos) << missing[0];
  EXPECT_NE(missing[5].find("fresas.bmp: larger than"), std::string::npos) << missing[5];
  EXPECT_NE(missing[7].find("naranjas.bmp: a character device, not a regular file"), std::string::npos)
      << missing[7];

  missing.clear();
  // A folder that does not exist is no special case: each of the ten pictures is reported as
  // missing.
  load_pictures(board_, (dir_ / "nowhere").string(), missing);
  EXPECT_EQ(missing.size(), 10u);
}

}  // namespace
}  // namespace ev40::board
