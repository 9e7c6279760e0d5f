// The module's functions, called from ev40.js (which is the API to use). A board is a handle;
// what a call returns beyond a number is in the board's output buffer (ev40_out, ev40_out_size)
// until its next call. Times are picoseconds (BigInt on the JavaScript side).
#include <emscripten/emscripten.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/panel/protocol.h"
#include "wasm/board_api.h"

namespace {

struct Handle {
  std::unique_ptr<ev40::wasm::BoardApi> api;
  std::string out;
  std::string error;
};

int boards = 0;
std::string last_error;  // why ev40_new failed

std::vector<uint8_t> bytes_of(const uint8_t* data, size_t size) { return {data, data + size}; }

int result(Handle* h, bool ok) {
  if (!ok) h->error = h->api->error();
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

// A new board in the module's folder /ev40/N, its RTC at `rtc` ("" for the host's clock), its
// segment display wired as `segments` says (`ev40 run --segments`' MAP; "" for the default); null
// when either is wrong (ev40_last_error says why).
EMSCRIPTEN_KEEPALIVE Handle* ev40_new(const char* rtc, const char* segments) {
  auto h = std::make_unique<Handle>();
  h->api = ev40::wasm::BoardApi::open("/ev40/" + std::to_string(boards++), rtc, segments, last_error);
  return h->api ? h.release() : nullptr;
}
EMSCRIPTEN_KEEPALIVE const char* ev40_last_error() { return last_error.c_str(); }
EMSCRIPTEN_KEEPALIVE void ev40_delete(Handle* h) { delete h; }
EMSCRIPTEN_KEEPALIVE const char* ev40_error(Handle* h) { return h->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* ev40_out(Handle* h) { return reinterpret_cast<const uint8_t*>(h->out.data()); }
EMSCRIPTEN_KEEPALIVE size_t ev40_out_size(Handle* h) { return h->out.size(); }

// 1 when `size` bytes are more than a call takes (input: 0 an image, 1 picture `index`, 2 a
// snapshot), the call's error set; 0 otherwise.
EMSCRIPTEN_KEEPALIVE int ev40_too_large(Handle* h, int input, int index, size_t size) {
  using Input = ev40::wasm::BoardApi::Input;
  const Input inputs[] = {Input::Image, Input::Picture, Input::Snapshot};
  if (input < 0 || input > 2) return 0;
  if (!h->api->too_large(inputs[input], index, size)) return 0;
  h->error = h->api->error();
  return 1;
}
EMSCRIPTEN_KEEPALIVE int ev40_load_elf(Handle* h, const uint8_t* data, size_t size) {
  return result(h, h->api->load_elf(bytes_of(data, size)));
}
EMSCRIPTEN_KEEPALIVE int ev40_load_raw(Handle* h, const uint8_t* data, size_t size, uint32_t address) {
  return result(h, h->api->load_raw(bytes_of(data, size), address));
}
EMSCRIPTEN_KEEPALIVE int ev40_set_picture(Handle* h, int index, const uint8_t* data, size_t size) {
  return result(h, h->api->set_picture(index, bytes_of(data, size)));
}
EMSCRIPTEN_KEEPALIVE int ev40_reset(Handle* h) { return result(h, h->api->reset()); }
EMSCRIPTEN_KEEPALIVE int ev40_message(Handle* h, const char* text) { return result(h, h->api->message(text)); }
EMSCRIPTEN_KEEPALIVE uint64_t ev40_run(Handle* h, uint64_t duration, int until_output) {
  return h->api->run(duration, until_output != 0);
}

// UART0's bytes since the last call: 9 bytes each, the time (u64, little-endian) and the byte.
EMSCRIPTEN_KEEPALIVE size_t ev40_take_serial(Handle* h) {
  const auto bytes = h->api->take_serial();
  h->out.clear();
  for (const auto& b : bytes) {
    for (int i = 0; i < 8; ++i) h->out.push_back(static_cast<char>(b.time >> (8 * i)));
    h->out.push_back(static_cast<char>(b.byte));
  }
  return bytes.size();
}

// The LCD's changed rows as the panel's frame message; 0 when none changed.
EMSCRIPTEN_KEEPALIVE int ev40_take_lcd(Handle* h) {
  const auto rows = h->api->take_lcd_rows();
  if (!rows) return 0;
  // The message of rows [0, count) of the rows taken, then their place on the screen.
  h->out = ev40::host::panel::frame_message(rows->levels, ev40::board::S3cev40::kLcdWidth, 0, rows->count);
  h->out[1] = static_cast<char>(rows->first & 0xff);
  h->out[2] = static_cast<char>(rows->first >> 8);
  return 1;
}

EMSCRIPTEN_KEEPALIVE const char* ev40_status(Handle* h) {
  h->out = h->api->status();
  return h->out.c_str();
}

EMSCRIPTEN_KEEPALIVE size_t ev40_save(Handle* h) {
  const auto bytes = h->api->save();
  h->out.assign(bytes.begin(), bytes.end());
  return h->out.size();
}
EMSCRIPTEN_KEEPALIVE int ev40_restore(Handle* h, const uint8_t* data, size_t size) {
  return result(h, h->api->restore(bytes_of(data, size)));
}

}  // extern "C"
