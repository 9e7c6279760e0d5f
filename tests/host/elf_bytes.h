// The bytes of an ELF32 image, to damage a copy of it: its sections found by name through the
// section table, and values read and written in place (little-endian, as the board's images).
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>

#include "program_runner.h"

namespace ev40::host::testing {

class ElfBytes {
 public:
  explicit ElfBytes(const std::string& path) : bytes_(slurp(path)) {}

  template <typename T>
  T get(size_t at) const {
    T value{};
    if (at + sizeof value <= bytes_.size()) std::memcpy(&value, bytes_.data() + at, sizeof value);
    return value;
  }
  template <typename T>
  void put(size_t at, const T& value) {
    if (at + sizeof value <= bytes_.size()) std::memcpy(bytes_.data() + at, &value, sizeof value);
  }

  // Where the header of section `name` is in the file; 0 when there is none.
  size_t header_of(const std::string& name) const {
    const auto elf = get<Elf32_Ehdr>(0);
    const auto names = get<Elf32_Shdr>(elf.e_shoff + size_t{elf.e_shstrndx} * sizeof(Elf32_Shdr));
    for (size_t i = 1; i < elf.e_shnum; ++i) {
      const size_t at = elf.e_shoff + i * sizeof(Elf32_Shdr);
      const size_t name_at = names.sh_offset + get<Elf32_Shdr>(at).sh_name;
      if (name_at < bytes_.size() && bytes_.compare(name_at, name.size() + 1, name.c_str(), name.size() + 1) == 0)
        return at;
    }
    return 0;
  }
  // The header of section `name`; all zero when there is none.
  Elf32_Shdr section(const std::string& name) const {
    const size_t at = header_of(name);
    return at ? get<Elf32_Shdr>(at) : Elf32_Shdr{};
  }
  void zero_section(const std::string& name) {
    const Elf32_Shdr s = section(name);
    if (s.sh_offset + s.sh_size <= bytes_.size()) std::memset(bytes_.data() + s.sh_offset, 0, s.sh_size);
  }

  const std::string& bytes() const { return bytes_; }
  void write(const std::string& path) const { std::ofstream(path, std::ios::binary) << bytes_; }

 private:
  std::string bytes_;
};

}  // namespace ev40::host::testing
