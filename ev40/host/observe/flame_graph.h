// A profile's collapsed stacks ("main;scale_getWeight 123456", one a line) drawn as a flame
// graph: an SVG file with a frame for each function of each stack, as wide as its cycles
// (its callees' included), its callers below it. The frames are drawn in the file itself, so
// that any viewer shows them (an image in a page too); opened in a browser, its script lets a
// click on a frame zoom to it (a click on the bottom frame, or Escape, zooms out), shows a
// frame's name, cycles and share under the graph as the pointer passes, and highlights the
// frames whose name matches a search (Search, or Ctrl-F), with their share of the total.
#pragma once

#include <string>

namespace ev40::host {

// The flame graph of `collapsed` under the heading `title`. Lines that are not "STACK COUNT"
// are ignored; a stack's frames are separated by ';'.
std::string flame_graph_svg(const std::string& collapsed, const std::string& title);

}  // namespace ev40::host
