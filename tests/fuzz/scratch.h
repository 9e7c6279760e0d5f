// A folder of the harness's own for the files it hands the parsers that read files, made once
// per process and removed at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ev40::fuzz {

// The folder, made on first use: an absolute path.
const std::string& scratch_folder();
// `bytes` as the whole of the file at `path` (made or replaced). Aborts when it cannot: a harness
// that feeds a parser no input tests nothing.
void write_file(const std::string& path, const uint8_t* data, size_t size);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace ev40::fuzz
