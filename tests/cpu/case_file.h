// The instruction-case files (tests/cpu/cases/*.cases): one case a line,
//
//   <arm|thumb>  <assembly>  |  <initial state>  |  <expected state>
//
// The assembly is ARM or Thumb source in unified syntax; ';' separates statements. It is
// assembled at build time (casegen writes one slot of kCaseSlotBytes per case, in file order)
// and must be position independent: labels within the case, adr, literal pools; the slot is
// copied to the case's code address. The two state columns are space-separated key=value
// items that the instruction test reads (see instruction_test.cpp). '#' starts a comment line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ev40::cpu::test {

// Bytes of code (and literal pool) a case may use; the last word of its slot is a tag that
// the test checks to be sure that slot and case agree.
constexpr unsigned kCaseSlotBytes = 256;
constexpr unsigned kCaseTagBase = 0xca5e0000u;

struct CaseItem {
  std::string key, value;
};

struct InstructionCase {
  std::string file;  // path of the case file
  std::string group;  // file name without directory and extension
  int line = 0;
  bool thumb = false;
  std::string source;
  std::vector<CaseItem> initial, expected;
};

// Reads a case file; a malformed line is reported in `error` ("file:line: why") and reading
// stops there.
std::vector<InstructionCase> read_case_file(const std::string& path, std::string& error);

}  // namespace ev40::cpu::test
