// The front panel's static files (ev40/web and the terminal from its npm package), built into
// the program by embed_web.cmake.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ev40::host::panel {

struct WebAsset {
  std::string_view path;          // the URL path, e.g. "/" or "/panel.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::span<const uint8_t> bytes;
};

std::span<const WebAsset> web_assets();

// The asset served at `path` (the query string already removed), or nullptr.
inline const WebAsset* find_web_asset(std::string_view path) {
  for (const WebAsset& asset : web_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

}  // namespace ev40::host::panel
