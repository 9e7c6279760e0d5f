// The ELF loader on any file: it loads the image or refuses it with a reason, and touches no
// memory but the board's.
#include <cstdlib>

#include "board/loader.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ev40::board::S3cev40 board;
  static const std::string path = ev40::fuzz::scratch_folder() + "/image.elf";
  ev40::fuzz::write_file(path, data, size);
  std::string error;
  if (!ev40::board::load_elf(board, path, error) && error.empty()) std::abort();
  return 0;
}
