// The front panel's server for the harnesses: one for the process, listening on loopback at a
// port of the system's choosing, as ev40 run --panel starts it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/panel/server.h"

namespace ev40::fuzz {

struct PanelServer {
  host::panel::Server server;
  uint16_t port = 0;
  std::string host;  // "127.0.0.1:PORT", the one Host it answers

  PanelServer() {
    std::string error;
    std::vector<std::string> notes;
    if (!server.start("127.0.0.1", 0, R"({"type":"hello"})", error, notes)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    const std::string url = server.url();  // http://127.0.0.1:PORT/
    port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    host = "127.0.0.1:" + std::to_string(port);
  }
};

inline PanelServer& panel_server() {
  static PanelServer server;
  return server;
}

}  // namespace ev40::fuzz
