// Writes the assembly of every instruction case, one slot each, in the order of the files
// given: casegen <output.s> <file.cases>...
#include <cstdio>
#include <fstream>
#include <iostream>

#include "case_file.h"

using namespace ev40::cpu::test;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: casegen <output.s> <file.cases>...\n";
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "\t.syntax unified\n\t.text\n";
  unsigned slot = 0;
  for (int i = 2; i < argc; ++i) {
    std::string error;
    const auto cases = read_case_file(argv[i], error);
    if (!error.empty()) {
      std::cerr << error << "\n";
      return 1;
    }
    for (const InstructionCase& c : cases) {
      out << "\t.org " << slot * kCaseSlotBytes << "\n";
      out << (c.thumb ? "\t.thumb\n" : "\t.arm\n");
      // Line marker: the assembler's messages name the case file and line.
      out << "# " << c.line << " \"" << c.file << "\"\n" << c.source << "\n";
      out << "\t.ltorg\n\t.balign 4\n";
      out << "\t.org " << (slot + 1) * kCaseSlotBytes - 4 << "\n";
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08x", kCaseTagBase + slot);
      out << "\t.word " << tag << "\n";
      ++slot;
    }
  }
  out.close();
  return out ? 0 : 1;
}
