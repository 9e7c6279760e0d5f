// `ev40 picture IN OUT.bmp`: the picture converter (host/display/picture.h) on the command line.
// Exit codes: 0 written; 2 a bad command line or a picture that cannot be read or written (one
// line on standard error, OUT as it was).
#pragma once

#include "host/command.h"

namespace ev40::host {

Command add_picture_command(CLI::App& program);

}  // namespace ev40::host
