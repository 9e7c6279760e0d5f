// Screenshots of the LCD panel as PNG files: one PNG pixel per panel pixel, 8-bit grey, each
// level as the panel shows it (level 0 white .. 15 black: grey 255 - 17 x level). A blank
// panel (video off) is all white.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soc/lcd_controller.h"

namespace ev40::host {

constexpr uint8_t panel_grey(uint8_t level) { return static_cast<uint8_t>(255 - 17 * (level & 0xf)); }

// Whether a screenshot can be written to `path` (files/output_file.h), checked when the run
// starts rather than when the picture is due. False and one line in `error` ("--screenshot
// PATH: ...") otherwise.
bool check_screenshot_path(const std::string& path, std::string& error);

// Writes `frame` to `path` as files/output_file.h writes: a failure leaves what was there.
// False and one line in `error` when the file cannot be written.
bool write_screenshot(const std::string& path, const soc::LcdFrame& frame, std::string& error);
// Any PNG's bytes, written the same way.
bool write_png(const std::string& path, const std::vector<uint8_t>& png, std::string& error);
// The same PNG in memory (the panel's screenshot button); empty and `error` on failure.
std::vector<uint8_t> encode_screenshot(const soc::LcdFrame& frame, std::string& error);

// An 8-bit grey picture read back from a PNG (tests, golden frames), from a regular file of a
// bounded size (files/input_file.h).
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row by row from the top left
};
std::optional<GreyImage> read_grey_png(const std::string& path, std::string& error);

}  // namespace ev40::host
