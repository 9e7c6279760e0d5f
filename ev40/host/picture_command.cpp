/*
 * Adds the picture subcommand to the parser and pairs it with the action that converts IN to OUT
 * and turns the result into an exit code.
 */
#include "host/picture_command.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "host/display/picture.h"
#include "host/run_command.h"

namespace ev40::host {

Command add_picture_command(CLI::App& program) {
  struct Values {
    std::string in, out;
  };
  // On the heap and shared with the action below: the parser fills these strings after this
  // function has returned, and the action reads them later.
  const auto v = std::make_shared<Values>();
  CLI::App* picture_cmd = program.add_subcommand(
      "picture", "Turn a PNG or SVG picture into a wallpaper image: 320 x 240, 16 greys, 4-bit BMP.");
  picture_cmd->add_option("IN", v->in, "The picture, PNG or SVG")->required();
  picture_cmd->add_option("OUT", v->out, "The BMP file to write")->type_name("OUT.bmp")->required();
  picture_cmd->footer(
      "Scaled to fit (aspect ratio kept, centred, padded with white), transparency over white,\n"
      "dithered to 16 greys. Exit codes: 0 written, 2 bad command line or picture (OUT untouched).");

  return {picture_cmd, [v] {
            std::string error;
            return convert_picture(v->in, v->out, error) ? 0 : fail(error);
          }};
}

}  // namespace ev40::host
