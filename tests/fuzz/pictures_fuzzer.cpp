// The wallpaper pictures' folder: the input is the first picture's file, the other nine are
// missing. Each is loaded into its 64 KB slot or named in the list of those skipped.
#include <cstdlib>
#include <iterator>

#include "board/loader.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace board = ev40::board;
  static board::S3cev40 s3cev40;
  const std::string& folder = ev40::fuzz::scratch_folder();
  ev40::fuzz::write_file(folder + "/" + board::picture_file_name(board::kPictures[0]), data, size);
  std::vector<std::string> missing;
  board::load_pictures(s3cev40, folder, missing);
  const size_t absent = std::size(board::kPictures) - 1;
  if (missing.size() != absent && missing.size() != absent + 1) std::abort();
  return 0;
}
