// An image's functions (its ELF symbol table) and, where it has them, its source lines (the
// DWARF line table) and the calls the compiler inlined (DWARF's inlined subroutines), read with
// elfutils' libdw: what coverage, profiles and traces name code by.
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

  // A call the compiler inlined: the function as its source declares it, and the instance's
  // entry (its first instruction as DWARF gives it), which runs once each time the call is made.
  struct InlinedCall {
    std::string name;
    int file = 0, line = 0;  // the function's declaration: file an index into files()
    uint32_t entry = 0;
  };

  // The symbols of the ELF at `path`; nullptr and one line in `error` when it cannot be read,
  // its line table is damaged ("line table of PATH damaged at offset 0x1b09", the offset of the
  // unit's table in .debug_line), or its code sections lie far apart. An image without DWARF
  // has functions and no lines.
  static std::unique_ptr<Symbols> load(const std::string& path, std::string& error);

  const std::vector<Function>& functions() const { return functions_; }  // by address
  const std::vector<LineRange>& lines() const { return lines_; }          // by address
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<InlinedCall>& inlined_calls() const { return inlined_calls_; }  // by entry
  // The lines code counts for beside its own (lines()), by address and overlapping: the rows
  // of the line table at the same address before its own (statements whose code the compiler
  // merged into the next one), and the call line of each inlined call it is part of.
  const std::vector<LineRange>& also_lines() const { return also_lines_; }
  // The function whose code holds `address`, or nullptr.
  const Function* function_at(uint32_t address) const;
  // The source line of the code at `address`, or nullptr.
  const LineRange* line_at(uint32_t address) const;
  // The lowest address of the image's code and the end of its highest (0 and 0: none).
  uint32_t code_begin() const { return code_begin_; }
  uint32_t code_end() const { return code_end_; }

 private:
  std::vector<Function> functions_;
  std::vector<LineRange> lines_, also_lines_;
  std::vector<InlinedCall> inlined_calls_;
  std::vector<std::string> files_;
  uint32_t code_begin_ = 0, code_end_ = 0;
};

}  // namespace ev40::host
