/*
 * Turns the text of a case file into InstructionCase records, in file order, which casegen and the
 * instruction test both count on to number slots. read_case_file cuts each row at its bars and
 * split_items breaks the state columns into pairs. Keys and values stay plain text here; their
 * meaning is checked by the test.
 */
#include "case_file.h"

#include <fstream>
#include <sstream>

namespace ev40::cpu::test {

namespace {

// '\r' counts as blank, so files with CRLF line ends read the same.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool split_items(const std::string& column, std::vector<CaseItem>& items, std::string& why) {
  std::istringstream in(column);
  std::string token;
  while (in >> token) {
    // Only the first '=' splits: "[0x2000]h=1,2" gives key "[0x2000]h" and value "1,2".
    const auto eq = token.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == token.size()) {
      why = "expected key=value, got '" + token + "'";
      return false;
    }
    items.push_back({token.substr(0, eq), token.substr(eq + 1)});
  }
  return true;
}

std::string group_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::vector<InstructionCase> read_case_file(const std::string& path, std::string& error) {
  std::vector<InstructionCase> cases;
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open";
    return cases;
  }
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    const std::string row = trim(text);
    if (row.empty() || row[0] == '#') continue;
    // Cases read before the bad line are still returned, so callers must test `error`, which is
    // never cleared on success.
    auto fail = [&](const std::string& why) {
      error = path + ":" + std::to_string(line) + ": " + why;
      return cases;
    };
    const auto bar1 = row.find('|');
    // A missing first bar carries npos into bar2, so one test below catches both.
    const auto bar2 = bar1 == std::string::npos ? bar1 : row.find('|', bar1 + 1);
    if (bar2 == std::string::npos || row.find('|', bar2 + 1) != std::string::npos)
      return fail("a case has three columns separated by '|'");
    InstructionCase c;
    c.file = path;
    c.group = group_of(path);
    c.line = line;
    std::string code = trim(row.substr(0, bar1));
    const auto space = code.find_first_of(" \t");
    const std::string state = code.substr(0, space);
    if (state == "arm") {
      c.thumb = false;
    } else if (state == "thumb") {
      c.thumb = true;
    } else {
      return fail("a case starts with 'arm' or 'thumb'");
    }
    // A lone "arm" leaves `space` at npos, where substr would throw.
    c.source = space == std::string::npos ? std::string() : trim(code.substr(space));
    if (c.source.empty()) return fail("no assembly");
    std::string why;
    if (!split_items(row.substr(bar1 + 1, bar2 - bar1 - 1), c.initial, why) ||
        !split_items(row.substr(bar2 + 1), c.expected, why))
      return fail(why);
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace ev40::cpu::test
