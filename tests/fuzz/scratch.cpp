#include "scratch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ev40::fuzz {
namespace {

struct Folder {
  std::string path;
  // In memory where the system has a tmpfs for it: a harness that writes a file per input
  // spends less of its time in the file system there.
  Folder() {
    std::string name = "/dev/shm/ev40-fuzz-XXXXXX";
    if (!::mkdtemp(name.data())) {
      name = (std::filesystem::temp_directory_path() / "ev40-fuzz-XXXXXX").string();
      if (!::mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
      }
    }
    path = name;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratch_folder() {
  static const Folder folder;
  return folder.path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // Buffered bytes may fail only at fclose; size 0 passes, leaving an empty file.
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

void write_file(const std::string& path, const std::string& bytes) {
  write_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace ev40::fuzz
