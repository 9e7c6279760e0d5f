// Numbers given on a command line are read as written: decimal digits within a range, never a
// negative number taken as a huge one, a number beyond 64 bits as the largest, octal for a
// leading zero or an exponent's overflow as nothing to do. The programs' options check them,
// and so do the make targets, before anything builds or runs.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/number_option.h"
#include "program_runner.h"

namespace ev40::host {
namespace {

// What an option checked as `validator` makes of `value`: the number, or the error's text.
template <typename T>
std::string parsed(const CLI::Validator& validator, const std::string& value) {
  CLI::App app;
  T n{};
  app.add_option("--n", n)->transform(validator);
  std::vector<std::string> args = {"--n", value};
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  return std::to_string(n);
}

TEST(NumberOptions, TakeDecimalDigitsWithinTheirRange) {
  const CLI::Validator seed = whole_number(0, ~uint64_t{0}), jobs = whole_number(1, 1024);
  const struct {
    const CLI::Validator& validator;
    std::string value, result;
  } cases[] = {
      {seed, "0", "0"},
      {seed, "18446744073709551615", "18446744073709551615"},
      {seed, "010", "10"},  // decimal, not octal
      {seed, "-1", "--n: '-1' is not a whole number from 0 to 18446744073709551615"},
      {seed, "18446744073709551616", "--n: 18446744073709551616 is not a whole number from 0 to 18446744073709551615"},
      {seed, "12345678901234567890123", "--n: 12345678901234567890123 is not a whole number from 0 to 18446744073709551615"},
      {seed, "0x10", "--n: '0x10' is not a whole number from 0 to 18446744073709551615"},
      {seed, "", "--n: '' is not a whole number from 0 to 18446744073709551615"},
      {jobs, "0", "--n: 0 is not a whole number from 1 to 1024"},
      {jobs, "1025", "--n: 1025 is not a whole number from 1 to 1024"},
      {jobs, "4", "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed<uint64_t>(c.validator, c.value), c.result) << c.value;

  const CLI::Validator hours = decimal_number(0, 1000, "0", "1000");
  for (const std::string good : {"24", "0.5", ".25", "24.", "1000"}) EXPECT_EQ(parsed<double>(hours, good).find("--n"), std::string::npos) << good;
  for (const std::string bad : {"0", "1e300", "1000.5", "-2", "", ".", "1.2.3", "24h", "inf", "nan"})
    EXPECT_EQ(parsed<double>(hours, bad).rfind("--n: ", 0), 0u) << bad;
}

class MakeNumbers : public testing::ProgramRunner {};

// Each refused by make itself, in one line, before the bootstrap, a build or a run: the build
// folder it is given stays unmade.
TEST_F(MakeNumbers, AreRefusedBeforeAnythingBuildsOrRuns) {
  const std::string payload = "$(shell touch " + path("pwned") + ")";
  const struct {
    std::string arguments, says;
  } cases[] = {
      {"difftest COUNT=-5", "COUNT='-5': a whole number from 1 to 18446744073709551615 is wanted"},
      {"difftest COUNT=0", "COUNT='0': a whole number from 1"},
      {"difftest SEED=-1", "SEED='-1': a whole number from 0 to 18446744073709551615 is wanted"},
      {"difftest SEED=12345678901234567890123", "SEED='12345678901234567890123': a whole number"},
      {"difftest " + testing::quote("SEED=" + payload), "SEED='" + payload + "': a whole number"},
      {"fuzz SECONDS=abc", "SECONDS='abc': a whole number from 1 to 2147483647 is wanted"},
      {"monkey HOURS=1e300", "HOURS='1e300': a number above 0 and at most 1000 (such as 24 or 0.5) is wanted"},
      {"monkey HOURS=0", "HOURS='0': a number above 0"},
      {"monkey HOURS=", "HOURS='': a number above 0"},
      {"monkey SEED=-1", "SEED='-1': a whole number from 0 to 18446744073709551615 is wanted"},
      {"monkey SEED=12345678901234567890123", "SEED='12345678901234567890123': a whole number"},
      {"monkey SEEDS=9-3", "SEEDS='9-3': a range A-B of whole numbers from 0 to 9223372036854775807, A at most B"},
      {"monkey SEEDS=1-x", "SEEDS='1-x': a range A-B"},
      {"fuzz SECONDS=", "SECONDS='': a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string command = "cd " + testing::quote(dir_.string()) + " && timeout -s KILL 60 make -s -C " +
                                testing::quote(EV40_SOURCE_DIR) + " " + c.arguments +
                                " BUILD=" + testing::quote(path("build")) + " FUZZ_BUILD=" +
                                testing::quote(path("build-fuzz")) + " >out 2>err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = testing::slurp(path("err"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(testing::slurp(path("out")), "");
    EXPECT_FALSE(std::filesystem::exists(path("build")));
    EXPECT_FALSE(std::filesystem::exists(path("build-fuzz")));
    EXPECT_FALSE(std::filesystem::exists(path("pwned")));
  }
}

}  // namespace
}  // namespace ev40::host
