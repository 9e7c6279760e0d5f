// The development host's loader: puts images into the board's memory before it runs, as a
// debugger's download would, and tells the boot code where to start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/s3cev40.h"

namespace ev40::board {

struct Image {
  uint32_t entry = 0;                       // where the boot code starts the image (main)
  std::map<std::string, uint32_t> symbols;  // from an ELF's symbol table (functions, objects)
};

// Each returns std::nullopt (false) and sets `error` to one clear line on failure (not ELF,
// not ARM, a segment outside memory, unreadable file, ...). Never throws, never crashes. Only
// regular files are read (files/input_file.h), and never more of them than the board can hold.
//
// An ELF image: a little-endian 32-bit ARM executable. Every PT_LOAD segment goes to its load
// address: its file bytes, then zeros up to its memory size (.bss). Each segment must lie in
// one memory (ROM, SDRAM or the internal SRAM) and no two may overlap; nothing is written
// unless all of them pass. Only the headers, the segments' bytes and the symbol table are
// read, and an image with more program headers, sections or symbols than one for this board
// can have is refused (the limits are in the message). The entry is the symbol `main` where
// there is one, else the ELF's entry point; the boot code is told to start there (set_entry).
std::optional<Image> load_elf(S3cev40& board, const std::string& path, std::string& error);
// A file's bytes at `address`, as they are; the entry is left as it was. The address range
// (one byte for an empty file) must lie in one memory; it is checked before reading.
bool load_raw(S3cev40& board, const std::string& path, uint32_t address, std::string& error);
// Tells the boot code where to start (the entry of the last image loaded, unless set again):
// the word at boot_rom::kEntryWord.
void set_entry(S3cev40& board, uint32_t entry);

// The ten product pictures the firmware shows, one every 64 KB of SDRAM from 0x0c210000, each
// read from the file <name in lower case>.bmp ("verduras.bmp" for VERDURAS).
struct Picture {
  const char* name;
  uint32_t address;
};
extern const Picture kPictures[10];
constexpr uint32_t kPictureSlotSize = 0x10000;
std::string picture_file_name(const Picture& picture);
// The ten pictures from a folder (missing folder or files: skipped, named in `missing`; a file
// too large for its 64 KB, or that is not a regular file, is skipped too and named with the
// reason).
void load_pictures(S3cev40& board, const std::string& folder, std::vector<std::string>& missing);

}  // namespace ev40::board
