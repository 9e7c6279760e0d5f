// The scenario parser on any text: a scenario comes out, or one line "FILE:LINE: what is wrong"
// with no control character in it (it goes to a terminal).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = "/scenarios/fuzz.yaml";
  std::string error;
  if (!ev40::host::scenario::parse_scenario(text, file, error) &&
      (!error.starts_with(file + ":") ||
       std::any_of(error.begin(), error.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }))) {
    std::fprintf(stderr, "not one plain line naming the file: \"%s\"\n", error.c_str());
    std::abort();
  }
  return 0;
}
