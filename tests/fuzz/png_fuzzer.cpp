// The picture converter on PNG files: a picture comes out, or a refusal with a reason. Inputs
// that are not PNG are left to the SVG harness (they would start the SVG renderer's child).
#include <cstdlib>
#include <cstring>

#include "host/display/picture.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return -1;
  static const std::string path = ev40::fuzz::scratch_folder() + "/picture.png";
  ev40::fuzz::write_file(path, data, size);
  ev40::host::GreyLevels levels;
  std::string error;
  if (!ev40::host::read_picture(path, levels, error) && error.empty()) std::abort();
  return 0;
}
