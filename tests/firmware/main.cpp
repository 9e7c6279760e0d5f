// The firmware tests' main: GoogleTest's options, and --coverage FILE, which has every fixture
// count the lines of its image and writes them to FILE as one lcov tracefile at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/fixture/fixture.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // leaves what is not its own
  std::string coverage;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--coverage" && i + 1 < argc) {
      coverage = argv[++i];
    } else {
      std::fprintf(stderr, "%s: unknown option %s (GoogleTest's, and --coverage FILE)\n", argv[0], arg.c_str());
      return 2;
    }
  }
  if (!coverage.empty()) ev40::host::Fixture::count_coverage(coverage);
  const int failed = RUN_ALL_TESTS();
  std::string error;
  if (!ev40::host::Fixture::write_coverage(error)) {
    std::fprintf(stderr, "--coverage %s\n", error.c_str());
    return 1;
  }
  return failed;
}
