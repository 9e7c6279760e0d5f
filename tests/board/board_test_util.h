// What the board's tests share: a board with a fixed RTC time, the test programs' paths, and
// a tiny image of hand-assembled ARM words.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

#include "board/loader.h"
#include "board/s3cev40.h"

namespace ev40::board::testing {

inline BoardOptions options(bool strict = false) {
  BoardOptions o;
  o.strict = strict;
  std::tm t{};
  t.tm_year = 124;  // 2024-03-15 10:20:30, a Friday
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  t.tm_wday = 5;
  o.rtc_time = t;
  return o;
}

inline std::string program_path(const char* name) {
  return std::string(BOARD_PROGRAMS_DIR) + "/" + name + ".elf";
}

constexpr uint32_t kImageBase = 0x0c100000;
constexpr uint32_t kBranchToSelf = 0xeafffffe;  // b .

// Words of ARM code at `address`; the boot code is told to start at the first.
inline void put_code(S3cev40& board, uint32_t address, std::initializer_list<uint32_t> words,
                     bool entry = true) {
  uint32_t a = address;
  for (uint32_t w : words) {
    board.machine().bus().poke_memory(a, &w, 4);
    a += 4;
  }
  if (entry) set_entry(board, address);
}

inline uint32_t word_at(S3cev40& board, uint32_t address) {
  uint32_t value = 0;
  board.machine().bus().peek(address, cpu::Width::Word, value);
  return value;
}

}  // namespace ev40::board::testing
