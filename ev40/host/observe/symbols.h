// An image's functions (its ELF symbol table) and, where it has them, its source lines (the
// DWARF line table), read with elfutils' libdw: what coverage, profiles and traces name code by.
// Only what lies in the image's code (its executable sections) is kept, so that what is built
// from it is bounded by what the file holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ev40::host {

class Symbols {
 public:
  struct Function {
    // As the source writes it where the image has DWARF, else the symbol's; with neither, its
    // address ("0x0c1012a4").
    std::string name;
    uint32_t begin = 0, end = 0;  // [begin, end): its code
    // Where it is declared (the DWARF subprogram's file and line); file -1 when the image has
    // no line information for it.
    int file = -1;
    int line = 0;
  };
  // Addresses [begin, end) whose code comes from one source line.
  struct LineRange {
    uint32_t begin = 0, end = 0;
    int file = 0;  // index into files()
    int line = 0;
  };

  // The symbols of the ELF at `path`; nullptr and one line in `error` when it cannot be read,
  // its line table is damaged ("line table of PATH damaged at offset 0x1b09", the offset of the
  // unit's table in .debug_line), or its code sections lie far apart. An image without DWARF
  // has functions and no lines.
  static std::unique_ptr<Symbols> load(const std::string& path, std::string& error);

  const std::vector<Function>& functions() const { return functions_; }  // by address
  const std::vector<LineRange>& lines() const { return lines_; }          // by address
  const std::vector<std::string>& files() const { return files_; }
  // The function whose code holds `address`, or nullptr.
  const Function* function_at(uint32_t address) const;
  // The source line of the code at `address`, or nullptr.
  const LineRange* line_at(uint32_t address) const;
  // The lowest address of the image's code and the end of its highest (0 and 0: none).
  uint32_t code_begin() const { return code_begin_; }
  uint32_t code_end() const { return code_end_; }

 private:
  std::vector<Function> functions_;
  std::vector<LineRange> lines_;
  std::vector<std::string> files_;
  uint32_t code_begin_ = 0, code_end_ = 0;
};

}  // namespace ev40::host
