// A command of ev40 (run, test, picture, snapshot): it adds its subcommand to ev40's command
// line with the options it takes and their help, keeps their values, and does its work once
// they are parsed. main.cpp adds the commands and runs the one named; what every command line
// shares (an unknown command, a parse error, an empty value) it checks once for all of them.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace ev40::host {

// What the program was built with: the defaults of the commands' image and pictures.
struct BuiltFiles {
  std::string firmware;  // the firmware image
  std::string pictures;  // the folder of its ten pictures
};

struct Command {
  CLI::App* app = nullptr;   // the subcommand, with its options
  std::function<int()> run;  // the exit code; called once `app` is parsed
};

}  // namespace ev40::host
