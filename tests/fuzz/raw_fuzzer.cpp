// A raw load (ev40 run --load FILE@ADDRESS) at any address: the input's first four bytes are the
// address (little-endian), the rest the file.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "board/loader.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ev40::board::S3cev40 board;
  static const std::string path = ev40::fuzz::scratch_folder() + "/image.bin";
  uint32_t address = 0;
  const size_t head = std::min(size, sizeof address);
  std::memcpy(&address, data, head);
  ev40::fuzz::write_file(path, data + head, size - head);
  std::string error;
  if (!ev40::board::load_raw(board, path, address, error) && error.empty()) std::abort();
  return 0;
}
