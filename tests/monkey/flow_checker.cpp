#include "tests/monkey/flow_checker.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "board/loader.h"
#include "board/touch_panel.h"
#include "host/scenario/scenario.h"
#include "soc/rtc.h"

namespace ev40::monkey {

namespace {

using sim::kMillisecond;
using sim::kSecond;
using Kind = board::BoardInput::Kind;

constexpr uint32_t kQm = 10;
// How long the screen may show something else while it is redrawn (a picture takes the
// longest, about 0.2 s), and how often it is looked at otherwise.
constexpr Time kRedraw = 400 * kMillisecond;
constexpr Time kScreenPoll = 100 * kMillisecond;
constexpr Time kRecheck = 10 * kMillisecond;
// The clock is redrawn each second, by the RTC's tick; a screen drawn over it hides it until
// then, and a picture drawn from its bottom row up covers a tick that came while it was drawn.
constexpr Time kClockHidden = kSecond + kRedraw + 100 * kMillisecond;
// The latency allowed between an input and what the firmware does with it, beyond its own delays.
constexpr Time kSlack = 2 * kMillisecond;
// A press is taken by its interrupt, which waits while the tick redraws the clock (some 6 ms).
constexpr Time kPressLatency = 10 * kMillisecond;
constexpr Time kAnswer = 500 * kMillisecond;
// The keypad's debounce: a key is read 30 ms after it goes down.
constexpr Time kReadKey = 25 * kMillisecond;
constexpr Time kSureKey = 75 * kMillisecond;

// The touch driver's timing, measured on this board, from the moment ts_getpos sees the panel
// pressed. Its delays are the calibrated loop (0.062 % short of the milliseconds asked); each
// conversion samples its input when it starts. ts_getpos: 20 + 20 ms, then X selected and
// 10 ms, five conversions, Y selected and 10 ms, five conversions, PG2 tested (the drop rule),
// and ts_wait_up: 20 ms, then the release.
constexpr Time kUs = sim::kMicrosecond;
constexpr Time kFirstX = 49969 * kUs;
constexpr Time kFirstY = kFirstX + 10052 * kUs;
constexpr Time kConversion = 11109 * sim::kNanosecond;
constexpr Time kEndTestLow = 5 * kUs, kEndTestHigh = 25 * kUs;  // after the last conversion
constexpr Time kUpDelay = 19988 * kUs;
// The flow's own times to the next wait for a touch: draw_categories after a touch off the
// zones is done, the category screen after the order's header (from the header's last write,
// 16 bytes before its last byte leaves UART0) and after the release of key 1 (ts_wait_up's
// 100 ms, then the drawing); the product screen's number is sent last, just before the wait.
constexpr Time kRedrawCpu = 73618 * kUs;
constexpr Time kHeaderFifo = 1389 * kUs;
constexpr Time kHeaderCpu = 73518 * kUs;
constexpr Time kKeyCpu = 173540 * kUs;
constexpr Time kCpuTolerance = 100 * kUs;
constexpr Time kByte = 86806 * sim::kNanosecond;  // one byte on UART0 at 115200 baud
// The product's name follows the read: ' ' and the name's first byte, each a byte's time.
constexpr Time kNameLow = 165 * kUs, kNameHigh = 195 * kUs;
// The RTC's tick comes a second after rtc_open, which follows the typed seconds' '\n'; its
// handler draws the clock for 6.3 to 7.1 ms (the digits drawn) while the flow stands still.
// The push-buttons' and timer 5's handlers take some microseconds each.
constexpr Time kTickAfterLine = 13800 * sim::kNanosecond;
constexpr Time kTickSlop = 5 * kUs;
constexpr Time kTickHandlerMin = 6290 * kUs, kTickHandlerMax = 7120 * kUs;
constexpr Time kIsrSlack = 25 * kUs;
// Beyond these the reads are taken as anything at all: ambiguity that large is not modelled.
constexpr int kMaxReads = 400;
constexpr size_t kMaxSums = 256;

// Prints two decimals by long division, cutting rather than rounding. For 1000: 10000 >> 10 gives
// 9, the remainder 784 times 10 gives 7840 >> 10 = 7, so the text is 0.97 although the value is
// about 0.977.
std::string amount(uint32_t v) {
  const uint32_t d1 = ((v & 0x3ff) * 10) >> kQm;
  const uint32_t d2 = ((((v & 0x3ff) * 10) & 0x3ff) * 10) >> kQm;
  return std::to_string(v >> kQm) + "." + std::to_string(d1) + std::to_string(d2);
}

std::string header() { return "\nBienvenido!\nSu pedido es el siguiente:\nProducto\t\t\t\t\tPeso\t\t\t\t\tPrecio\n"; }

std::string closing(uint32_t total) {
  const std::string stars(51, '*');
  return std::string(48, '-') + "\nTotal = " + amount(total) + "\n" + "\n\n\n" + stars + "\n" + stars + "\n\n";
}

// The product of two numbers with 10 fractional bits has 20, hence the shift: 2048 (2.00) times
// 512 (0.50) gives 1024 (1.00). The mask keeps 16 bits, so a price of 64.00 or more wraps.
uint32_t calculo_precio(uint32_t precio, uint32_t peso) { return ((precio * peso) >> kQm) & 0xffff; }

std::string ms(Time t) { return sim::format_time(t); }

// The scale emulator's generator: 32-bit shift register, feedback the inverse of bits 31, 21, 1, 0.
uint32_t next_state(uint32_t num) {
  // An even count shifts in a 1, an odd one a 0: state 1 becomes 2, then 4, then 9, as 4 has none
  // of the four bits set. State 0 becomes 1, so the generator does not stick at zero.
  const uint32_t ones = (num >> 31 & 1) + (num >> 21 & 1) + (num >> 1 & 1) + (num & 1);
  return num << 1 | (ones % 2 == 0 ? 1u : 0u);
}

// Two decimal digits, one per nibble: 59 becomes 0x59. v must lie in 0 to 99.
uint32_t bcd(int v) { return static_cast<uint32_t>(v / 10 << 4 | v % 10); }
int from_bcd(uint32_t v) { return static_cast<int>((v >> 4) * 10 + (v & 0xf)); }

// The pixel the firmware computes from the panel's mean readings, with the calibration the
// operator gives: the exact corners (0, 0) and (319, 239).
int map_x(int vx) {
  const int vmin = board::TouchPanel::x_count(0), vmax = board::TouchPanel::x_count(319);
  if (vx < vmin) return 0;
  if (vx >= vmax) return 319;
  return (vx - vmin) * 320 / (vmax - vmin);
}
int map_y(int vy) {
  const int vmin = board::TouchPanel::y_count(239), vmax = board::TouchPanel::y_count(0);
  if (vy <= vmin) return 239;
  if (vy > vmax) return 0;
  return (vmax - vy) * 240 / (vmax - vmin);
}

bool within(int v, int low, int high) { return v >= low && v <= high; }

// The product cells (bounds inclusive) and the category zones, as the flow tells them apart.
struct Zone {
  int h_low, h_high, v_low, v_high;
  bool contains(int h, int v) const { return within(h, h_low, h_high) && within(v, v_low, v_high); }
};
// Cells go left to right, then down, so index 3 is the bottom right one. Column 160 and row 120
// are dividers and belong to no cell; between the two category zones it is row 115.
constexpr Zone kCells[4] = {{21, 159, 21, 119}, {161, 317, 21, 119}, {21, 159, 121, 237}, {161, 317, 121, 237}};
constexpr Zone kCategories[2] = {{21, 309, 21, 114}, {21, 309, 116, 229}};

// The screens in the order of a purchase; a short one may pass between two looks.
constexpr Screen kCycle[] = {Screen::Categories, Screen::CategoryPicture, Screen::Products, Screen::ProductPicture,
                             Screen::Place,      Screen::Remove,          Screen::Question};
bool may_pass_unseen(Screen s) { return s == Screen::Categories || s == Screen::Products || s == Screen::Question; }
// The place in kCycle, or -1 for the start-up screens, which are not part of a purchase.
int cycle_position(Screen s) {
  for (int i = 0; i < 7; ++i)
    if (kCycle[i] == s) return i;
  return -1;
}

}  // namespace

std::string describe(const ScreenId& id) {
  static const char* const kCategoryNames[2] = {"fruit", "vegetables"};
  switch (id.screen) {
    case Screen::Unknown: return "none of the flow's screens";
    case Screen::Blank: return "the blank screen";
    case Screen::Prompt: return "calibration prompt " + std::to_string(id.param + 1);
    case Screen::Splash: return "the splash screen";
    case Screen::Categories: return "the category screen";
    case Screen::CategoryPicture: return std::string("the picture of the ") + kCategoryNames[id.param & 1];
    case Screen::Products: return std::string("the product screen of the ") + kCategoryNames[id.param & 1];
    case Screen::ProductPicture: return "the picture of product " + std::to_string(id.param);
    case Screen::Place: return "the weighing screen (COLOQUE)";
    case Screen::Remove: return "the unloading screen (RETIRE)";
    case Screen::Question: return "the question (CONTINUAR / FINALIZAR)";
  }
  return "?";
}

// A picture whose file is absent or shorter than 14 bytes is left out without an error; identify()
// then cannot recognise it and reports that screen as Unknown.
std::vector<PictureLevels> read_pictures(const std::string& folder) {
  std::vector<PictureLevels> pictures;
  for (const board::Picture& picture : board::kPictures) {
    std::ifstream in(folder + "/" + board::picture_file_name(picture), std::ios::binary);
    const std::vector<uint8_t> bmp{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bmp.size() < 14) continue;
    const uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | static_cast<uint32_t>(bmp[13]) << 24;
    // As lcd_putWallpaper shows it: the rows stored bottom up, each byte complemented.
    PictureLevels levels{picture.name, std::vector<uint8_t>(320 * 240)};
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        // A row takes 160 bytes, two pixels to a byte with the even x in the high nibble. Pixel
        // (3, 238) is in the second stored row, at offset + 161, low nibble. A pixel past the end
        // of the file reads as level 0.
        const size_t at = offset + 160 * (239 - y) + x / 2;
        const uint8_t byte = at < bmp.size() ? static_cast<uint8_t>(~bmp[at]) : 0;
        levels.levels[320 * y + x] = (x & 1) ? byte & 0xf : byte >> 4;
      }
    pictures.push_back(std::move(levels));
  }
  return pictures;
}

std::vector<Product> read_catalogue(board::S3cev40& board, uint32_t table) {
  std::vector<Product> catalogue;
  auto peek = [&](uint32_t address, sim::Width width) {
    uint32_t value = 0;
    board.machine().bus().peek(address, width, value);
    return value;
  };
  // Each of the 8 entries takes 22 bytes: 20 for the name, ended early by a zero, then a 16-bit
  // price. Entry 1 has its price at table + 42. The checks count on this order: entries 0 to 3
  // belong to category 0 and 4 to 7 to category 1, each in the order of the cells.
  for (uint32_t i = 0; i < 8; ++i) {
    Product p;
    for (uint32_t c = 0; c < 20; ++c) {
      const char ch = static_cast<char>(peek(table + 22 * i + c, sim::Width::Byte));
      if (ch == 0) break;
      p.name += ch;
    }
    p.price = peek(table + 22 * i + 20, sim::Width::Half);
    catalogue.push_back(p);
  }
  return catalogue;
}

FlowChecker::FlowChecker(board::S3cev40& board, scenario::Font font, std::vector<PictureLevels> pictures,
                         std::vector<Product> catalogue, const std::tm& power_on)
    : board_(board), font_(font), pictures_(std::move(pictures)), catalogue_(std::move(catalogue)), power_on_(power_on) {}

void FlowChecker::fail(Time now, const std::string& what) {
  // Only the first failure is kept, since later ones may be mere consequences of it. Checks do not
  // stop the caller by themselves: a caller that must not go on returns the call.
  if (!failure_) failure_ = "at " + ms(now) + ": " + what;
}

// --- Inputs -----------------------------------------------------------------------------------

void FlowChecker::input(const board::BoardInput& in, Time now) {
  switch (in.kind) {
    case Kind::TouchDown:
      if (!touch_down_) touch_down_ = Touch{now, kNever, std::clamp(in.x, 0, 319), std::clamp(in.y, 0, 239)};
      break;
    case Kind::TouchMove:
      if (touch_down_) {  // a move is a new touch where the finger is now
        touch_down_->up = now;
        touches_.push_back(*touch_down_);
        touch_down_ = Touch{now, kNever, std::clamp(in.x, 0, 319), std::clamp(in.y, 0, 239)};
      }
      break;
    case Kind::TouchUp:
      clock_off_since_.reset();  // a touch off the zones redraws the category screen
      clock_wrong_since_.reset();
      if (touch_down_) {
        touch_down_->up = now;
        touches_.push_back(*touch_down_);
        touch_down_.reset();
      }
      break;
    case Kind::KeyDown:
      if (in.value < 16 && !key_down_[in.value]) key_down_[in.value] = now;
      break;
    case Kind::KeyUp:
      if (in.value < 16 && key_down_[in.value]) {
        keys_.push_back({*key_down_[in.value], now, in.value});
        key_down_[in.value].reset();
      }
      break;
    case Kind::ButtonDown: {
      Time& down = button_down_[in.button == board::Button::Left ? 0 : 1];
      if (down == kNever) {
        down = now;
        presses_.push_back(now);
      }
      break;
    }
    case Kind::ButtonUp: button_down_[in.button == board::Button::Left ? 0 : 1] = kNever; break;
    case Kind::Uart0Byte:
      rx_done_ = std::max(rx_done_, now) + kByte;
      // The typed seconds: the firmware sets the clock and starts the tick.
      if (in.value == '\n' && part_ == Part::Header && !started_ && tick0_ == kNever)
        tick0_ = rx_done_ + kSecond + kTickAfterLine;
      break;
  }
  // Only what is recent matters to the checks.
  const Time keep = 600 * kSecond;
  auto old = [&](Time up) { return up != kNever && up + keep < now; };
  std::erase_if(touches_, [&](const Touch& t) { return old(t.up) && (touch_wait_.lo == kNever || t.up < touch_wait_.lo); });
  std::erase_if(keys_, [&](const KeyPress& k) { return old(k.up); });
  std::erase_if(presses_, [&](Time t) { return t + keep < now; });
}

// --- The scale --------------------------------------------------------------------------------

void FlowChecker::leds(board::LedState state, Time now) {
  if (state.left != state.right) return fail(now, "the two LEDs differ: they are lit together");
  if (candidates_.empty()) return fail(now, "the LEDs changed before the scale emulator started");
  const bool pressed = std::any_of(presses_.begin(), presses_.end(), [&](Time t) { return t <= now && t + kPressLatency >= now; });
  if (!pressed) return fail(now, "the LEDs changed with no push-button press just before");
  if (any_accepted_press_ && now < last_accepted_press_ + kSecond - kPressLatency)
    return fail(now, "a press was taken " + ms(now - last_accepted_press_) + " after the one before: within the lock-out");
  const bool on = !loads_.empty() && loads_.back().off == kNever;
  if (state.left == on) return fail(now, "the LEDs did not change state");
  if (state.left) {
    loads_.push_back({now, kNever, loads_.empty() ? 0 : loads_.back().index + 1});
  } else {
    loads_.back().off = now;
  }
  last_accepted_press_ = now;
  any_accepted_press_ = true;
  if (loads_.size() > 64) loads_.erase(loads_.begin());
}

void FlowChecker::extend_weights(size_t index) {
  for (Candidate& c : candidates_)
    while (c.weights.size() <= index) {
      c.state = next_state(c.state);
      c.weights.push_back(c.state & 0xffff);  // the raw weight: 16 times the weight, and up to 15 more
    }
}

void FlowChecker::narrow(const std::vector<size_t>& keep) {
  std::vector<Candidate> kept;
  for (size_t c : keep) kept.push_back(std::move(candidates_[c]));
  candidates_ = std::move(kept);
}

uint32_t FlowChecker::load_weight(size_t index) const {
  // Every candidate seed agrees once the first weight was recorded; until then the first's.
  return candidates_.empty() || candidates_[0].weights.size() <= index ? 0 : candidates_[0].weights[index] >> 4;
}

// The unloading ramp reads (ticks left x raw / 15625) >> 4: it stays at the weight w while the
// ticks left x raw are 16 w 15625 or more, a while for a light load, and the flow, which sees
// no press, may record the weight meanwhile. The longest of the candidate seeds'.
Time FlowChecker::unloading_flat(size_t index) const {
  constexpr uint64_t kTicks = 15625;  // timer 4's ticks in the ramp's second
  Time longest = 0;
  for (const Candidate& c : candidates_) {
    const uint64_t raw = c.weights[index], least = (16 * (raw >> 4) * kTicks + raw - 1) / std::max<uint64_t>(raw, 1);
    if (raw >= 16) longest = std::max(longest, (kTicks - least + 1) * kSecond / kTicks);
  }
  return longest;
}

// Loads are stored in time order, so the first match from the back is the latest. The pointer
// refers into loads_ and must not be kept across a change of that vector.
const FlowChecker::Load* FlowChecker::last_placed(Time t) const {
  for (auto it = loads_.rbegin(); it != loads_.rend(); ++it)
    if (it->on <= t) return &*it;
  return nullptr;
}

// Skips a load still on the scale and finds the last one already taken off at that time.
const FlowChecker::Load* FlowChecker::last_removed(Time t) const {
  for (auto it = loads_.rbegin(); it != loads_.rend(); ++it)
    if (it->off != kNever && it->off <= t) return &*it;
  return nullptr;
}

// --- The receipt ------------------------------------------------------------------------------

void FlowChecker::uart_byte(uint8_t byte, Time now) {
  uart_ += static_cast<char>(byte);
  if (uart_.size() > 4096) uart_.erase(0, uart_.size() - 2048);
  if (failure_) return;
  switch (part_) {
    case Part::Start:
      // Up to the first order: the banner, the dialogue. The emulator seeded its generator just
      // before the dialogue's first line, from the RTC's seconds since the power-on.
      if (uart_.ends_with("\n\nIntroduzca nueva hora\n") && candidates_.empty()) {
        const Time first = now - 24 * 87 * sim::kMicrosecond;
        for (Time t : {first, first - 50 * kMillisecond}) {
          const int second = (power_on_.tm_min * 60 + power_on_.tm_sec + static_cast<int>(t / kSecond)) % 3600;
          const uint32_t seed = bcd(second / 60) << 8 | bcd(second % 60);
          if (std::none_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.seed == seed; }))
            candidates_.push_back({.seed = seed, .state = next_state(seed), .weights = {}});  // scale_init's own call
        }
      }
      if (uart_.ends_with("  - Segundo: ")) {
        part_ = Part::Header;
        expected_ = header();
        expected_at_ = 0;
      }
      return;
    case Part::Header:
    case Part::Closing: return expect_text(byte, now);
    default: return line_byte(byte, now);
  }
}

void FlowChecker::expect_text(uint8_t byte, Time now) {
  if (expected_at_ == 0 && part_ == Part::Header && byte != '\n') return;  // the typed time's end
  if (part_ == Part::Closing && static_cast<char>(byte) != expected_[expected_at_]) {
    // Another candidate's total, the same up to here, may be the one printed.
    std::vector<size_t> keep;
    for (size_t c = 0; c < candidates_.size(); ++c) {
      const std::string text = closing(static_cast<uint32_t>(candidates_[c].total));
      if (text.compare(0, expected_at_, expected_, 0, expected_at_) == 0 && expected_at_ < text.size() &&
          text[expected_at_] == static_cast<char>(byte))
        keep.push_back(c);
    }
    if (!keep.empty()) {
      narrow(keep);
      expected_ = closing(static_cast<uint32_t>(candidates_[0].total));
    }
  }
  if (static_cast<char>(byte) != expected_[expected_at_])
    return fail(now, "UART0 sent " + scenario::quote_bytes(std::string(1, static_cast<char>(byte))) + " where " +
                         scenario::quote_bytes(expected_.substr(expected_at_)) + " was due; UART0's last bytes: " +
                         scenario::quote_bytes(uart_.substr(uart_.size() > 200 ? uart_.size() - 200 : 0)));
  if (++expected_at_ < expected_.size()) return;
  if (part_ == Part::Closing) {
    ++orders_;
    for (Candidate& c : candidates_) c.total = 0;
    number_ = 0;
    part_ = Part::Header;
    expected_ = header();
    expected_at_ = 0;
    return;
  }
  started_ = true;
  part_ = Part::LineStart;
  // The category screen is drawn once the header's last byte is written. A tick's handler
  // while the header is sent lets UART0's FIFO run short: the last write comes later then.
  const bool ticked = run(now - 10 * kMillisecond, 10 * kMillisecond, true) > now + kIsrSlack;
  touch_wait_ = after({now - kHeaderFifo - 10 * kUs, now - (ticked ? kByte : kHeaderFifo - 10 * kUs)}, kHeaderCpu, kCpuTolerance);
  wait_category_ = true;
}

void FlowChecker::line_byte(uint8_t byte, Time now) {
  const char c = static_cast<char>(byte);
  auto unexpected = [&](const std::string& due) {
    fail(now, "UART0 sent " + scenario::quote_bytes(std::string(1, c)) + " where " + due +
                  " was due; UART0's last bytes: " + scenario::quote_bytes(uart_.substr(uart_.size() > 200 ? uart_.size() - 200 : 0)));
  };
  switch (part_) {
    case Part::LineStart:
      if (c == '-') {
        if (number_ == 0) return unexpected("a purchase's number (an order has at least one)");
        keys_answered(0, line_end_, now);
        answer_pending_ = false;
        part_ = Part::Closing;
        expected_ = closing(static_cast<uint32_t>(candidates_.empty() ? 0 : candidates_[0].total));
        expected_at_ = 0;
        return expect_text(byte, now);
      }
      if (c < '0' || c > '9') return unexpected("a purchase's number or the closing");
      part_ = Part::Number;
      token_.clear();
      line_time_ = now;
      touch_wait_ = {now - kByte - 2 * kUs, run(now - kByte + 2 * kUs, 0, true)};
      wait_category_ = false;
      [[fallthrough]];
    case Part::Number:
      if (c == ' ') return number_done(now);
      if (c < '0' || c > '9') return unexpected("a digit or a space");
      token_ += c;
      return;
    case Part::Name:
      if (c == '\t') {
        name_done(now);
        part_ = Part::Tabs;
        tabs_ = 1;
        return;
      }
      if (token_.empty()) token_time_ = now;
      token_ += c;
      if (token_.size() > 19) return unexpected("a tab after the product's name");
      return;
    case Part::Tabs:
    case Part::Tabs2:
      if (c == '\t') {
        ++tabs_;
        return;
      }
      {
        const int due = part_ == Part::Tabs2 ? 5 : (row_ == 7 ? 4 : 5);
        if (tabs_ != due) return unexpected(std::to_string(due) + " tabs in all (" + std::to_string(tabs_) + " came)");
      }
      part_ = part_ == Part::Tabs ? Part::FirstAmount : Part::Cost;
      token_.clear();
      token_time_ = now;
      [[fallthrough]];
    case Part::FirstAmount:
    case Part::Cost:
      if (c == '\n' || (c == '\t' && part_ == Part::FirstAmount)) {
        if (part_ == Part::FirstAmount) {
          first_amount_done(c == '\t', now);
          if (c == '\t') {
            part_ = Part::Tabs2;
            tabs_ = 1;
            return;
          }
        }
        return cost_done(now);
      }
      if (token_.size() > 12) return unexpected("the end of an amount");
      token_ += c;
      return;
    default: return;
  }
}

void FlowChecker::number_done(Time now) {
  if (token_ != std::to_string(number_ + 1))
    return fail(now, "the purchase's number is " + token_ + ", " + std::to_string(number_ + 1) + " was due");
  ++number_;
  part_ = Part::Name;
  token_.clear();
}

// --- The touch driver ---------------------------------------------------------------------

bool FlowChecker::pressed_at(Time t) const {
  auto on = [&](const Touch& k) { return k.down <= t && t < k.up; };
  return std::any_of(touches_.begin(), touches_.end(), on) || (touch_down_ && on(*touch_down_));
}

Time FlowChecker::next_press(Time t) const {
  if (pressed_at(t)) return t;
  Time first = touch_down_ && touch_down_->down > t ? touch_down_->down : kNever;
  for (const Touch& k : touches_)
    if (k.down > t) first = std::min(first, k.down);
  return first;
}

Time FlowChecker::next_release(Time t) const {
  for (;;) {
    if (touch_down_ && touch_down_->down <= t) return kNever;
    auto it = std::find_if(touches_.begin(), touches_.end(), [&](const Touch& k) { return k.down <= t && t < k.up; });
    if (it == touches_.end()) return t;
    t = it->up;  // a move goes on pressed
  }
}

// What a conversion reads if it starts within `w`: the finger's place on the driven axis, or 0
// from the free panel.
void FlowChecker::readings(Window w, bool x_axis, std::vector<int>& out) const {
  out.clear();
  auto at = [&](Time t) {
    auto on = [&](const Touch& k) { return k.down <= t && t < k.up; };
    const Touch* k = touch_down_ && on(*touch_down_) ? &*touch_down_ : nullptr;
    for (const Touch& c : touches_)
      if (on(c)) k = &c;
    const int v = !k ? 0 : x_axis ? board::TouchPanel::x_count(k->x) : board::TouchPanel::y_count(k->y);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  at(w.lo);
  auto edges = [&](const Touch& k) {
    for (Time e : {k.down, k.up})
      if (e > w.lo && e <= w.hi) at(e);
  };
  for (const Touch& k : touches_) edges(k);
  if (touch_down_) edges(*touch_down_);
}

// When the flow, from `from`, has run `cpu` of its own time: the tick's handlers that come
// meanwhile (or are running at `from`) stop it. Both bounds: the shortest handlers and ticks
// taken late, or the longest, ticks taken early and the other handlers' microseconds.
Time FlowChecker::run(Time from, Time cpu, bool longest) const {
  if (from == kNever) return kNever;
  const Time handler = longest ? kTickHandlerMax : kTickHandlerMin;
  if (tick0_ == kNever) return from + cpu + (longest ? handler + kIsrSlack : 0);
  const Time first = longest ? tick0_ - kTickSlop : tick0_ + kTickSlop;
  Time at = from, left = cpu;
  Time k = from >= first + handler ? (from - first - handler) / kSecond + 1 : 0;
  for (Time tick = first + k * kSecond;; tick += kSecond) {
    if (tick <= at) {
      at = std::max(at, tick + handler);
      continue;
    }
    if (at + left <= tick) break;
    left -= tick - at;
    at = tick + handler;
  }
  return at + left + (longest ? kIsrSlack : 0);
}

FlowChecker::Window FlowChecker::after(Window from, Time cpu, Time tolerance) const {
  return {run(from.lo, cpu - tolerance, false), run(from.hi, cpu + tolerance, true)};
}

// The reads of ts_getpos from a wait begun within `wait`, as far as `until`: each read's touch
// is the panel as it is when the wait sees it pressed, scanned then with every conversion
// reading where the finger is (or 0), and dropped if the panel is free after the scan. A read
// off the zones is followed by the next wait (at once, or after the category screen's redraw).
// Where the bounds leave more than one course, each is followed.
void FlowChecker::explore(Window wait, bool category, Time until, int depth, Reads& r) const {
  if (depth > kMaxReads) {
    r.open = true;
    for (int z = 0; z < (category ? 2 : 4); ++z) r.hits.push_back({z, {0, kNever}, -1, -1});
    return;
  }
  // When the wait sees the panel pressed, for each moment within `wait` that it may begin.
  std::vector<Window> seen;
  for (Time t = wait.lo;;) {
    if (pressed_at(t)) {
      const Time free = next_release(t);
      seen.push_back({t, std::min(free, wait.hi)});
      if (free == kNever || free > wait.hi) break;
      t = free;
    } else {
      const Time down = next_press(t);
      if (down == kNever) {
        r.open = true;
        break;
      }
      if (down > wait.hi) {
        seen.push_back({down, down});
        break;
      }
      t = down;
    }
  }
  std::vector<int> values;
  for (Window w : seen) {
    w.hi = run(w.hi, 0, true);  // a touch that came during a handler is seen after it
    auto at = [&](Time offset) { return Window{run(w.lo, offset, false) - kUs, run(w.hi, offset, true) + kUs}; };
    const Window last = at(kFirstY + 4 * kConversion);
    const Window test{last.lo + kEndTestLow, last.hi + kEndTestHigh};
    if (test.hi > until) {
      r.open = true;
      continue;
    }
    // The sums of the five conversions of each axis, every one that the bounds allow.
    auto sums = [&](Time first, bool x_axis) {
      std::vector<int> out{0};
      for (int i = 0; i < 5 && out.size() <= kMaxSums; ++i) {
        readings(at(first + static_cast<Time>(i) * kConversion), x_axis, values);
        std::vector<int> next;
        for (int a : out)
          for (int v : values)
            if (std::find(next.begin(), next.end(), a + v) == next.end()) next.push_back(a + v);
        out = std::move(next);
      }
      return out;
    };
    const std::vector<int> xs = sums(kFirstX, true), ys = sums(kFirstY, false);
    if (xs.size() > kMaxSums || ys.size() > kMaxSums) {
      explore(wait, category, until, kMaxReads + 1, r);
      continue;
    }
    bool free = !pressed_at(test.lo), held = !free;
    for (const Touch& k : touches_)
      for (Time e : {k.down, k.up})
        if (e > test.lo && e <= test.hi) (pressed_at(e) ? held : free) = true;
    if (touch_down_ && touch_down_->down > test.lo && touch_down_->down <= test.hi) held = true;
    if (free) explore(test, category, until, depth + 1, r);  // dropped: the wait begins again
    if (!held) continue;
    // ts_wait_up waits for the panel pressed (at once, unless it was let go just after the
    // test: then it takes the next touch whole), 20 ms, then for its release.
    std::vector<Window> presses{test};
    if (free) {
      const Time gone = next_release(test.lo);
      if (gone != kNever && gone <= test.hi + kEndTestLow) {
        const Time down = next_press(gone);
        if (down == kNever || down > until) r.open = true;
        else presses.push_back({down, run(down, 0, true)});
      }
    }
    // Each place the read may give, told apart as the flow tells them: a zone, the category
    // screen redrawn (a touch off its zones, within the border), or nothing done.
    std::vector<std::pair<int, std::pair<int, int>>> kinds;
    for (int sx : xs)
      for (int sy : ys) {
        const int h = map_x(sx / 5), v = map_y(sy / 5);
        int kind = -1;
        for (int z = 0; z < (category ? 2 : 4); ++z)
          if ((category ? kCategories[z] : kCells[z]).contains(h, v)) kind = z;
        if (kind < 0 && category && h > 20 && v > 20) kind = -2;
        if (std::none_of(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; }))
          kinds.push_back({kind, {h, v}});
      }
    for (const Window p : presses) {
      const Window back{next_release(run(p.lo, kUpDelay, false)), next_release(run(p.hi, kUpDelay, true))};
      for (const auto& [kind, place] : kinds) {
        if (kind >= 0) {
          r.hits.push_back({kind, back, place.first, place.second});
          continue;
        }
        if (back.lo > until || back.hi == kNever || back.hi > until) {
          r.open = true;
          continue;
        }
        explore(kind == -2 ? after(back, kRedrawCpu, kCpuTolerance) : Window{back.lo, run(back.hi, 0, true)}, category,
                until, depth + 1, r);
      }
    }
  }
}

FlowChecker::Reads FlowChecker::reads(Time until) const {
  Reads r;
  if (touch_wait_.lo == kNever) {
    r.open = true;
    return r;
  }
  explore(touch_wait_, wait_category_, until, 0, r);
  return r;
}

std::string FlowChecker::touches_text(Time from, Time to) const {
  std::string text;
  int n = 0;
  auto add = [&](const Touch& k) {
    if (k.down > to || (k.up != kNever && k.up < from) || ++n > 8) return;
    text += (text.empty() ? " (touches: " : ", ") + std::to_string(k.x) + "," + std::to_string(k.y) + " " + ms(k.down) +
            " to " + (k.up == kNever ? std::string("now") : ms(k.up));
  };
  for (const Touch& k : touches_) add(k);
  if (touch_down_) add(*touch_down_);
  return text.empty() ? " (no touch)" : text + ")";
}

void FlowChecker::name_done(Time now) {
  row_ = -1;
  for (size_t i = 0; i < catalogue_.size(); ++i)
    if (catalogue_[i].name == token_) row_ = static_cast<int>(i);
  if (row_ < 0) return fail(now, "the receipt names " + scenario::quote_bytes(token_) + ", which the catalogue has not");
  if (category_ >= 0 && row_ / 4 != category_)
    return fail(now, token_ + " bought from the product screen of the other category");
  const Reads r = reads(token_time_);
  const bool read = std::any_of(r.hits.begin(), r.hits.end(), [&](const Hit& h) {
    return h.zone == row_ % 4 && h.at.lo + kNameLow <= token_time_ &&
           token_time_ <= run(std::min(h.at.hi, token_time_), kNameHigh, true);
  });
  if (!read)
    return fail(now, token_ + " was bought with no read of a touch on its cell since the product screen showed" +
                         touches_text(touch_wait_.lo, token_time_));
  touch_wait_ = {kNever, kNever};
  recorded_.reset();
}

void FlowChecker::first_amount_done(bool weight, Time now) {
  const Time t = token_time_;
  if (weight) {
    const Load* load = last_placed(t);
    if (!load) return fail(now, "a weight was recorded with nothing ever placed on the scale");
    if (t < load->on + kSecond - kSlack)
      return fail(now, "a weight was recorded " + ms(t - load->on) + " after its load was placed (a second at least)");
    extend_weights(load->index);
    if (load->off != kNever && load->off + kSlack + unloading_flat(load->index) + kMillisecond < t)
      return fail(now, "a weight was recorded after its load was taken off, at " + ms(load->off) +
                           ", once its unloading ramp read less");
    std::vector<std::string> due;
    std::vector<size_t> keep;
    for (size_t c = 0; c < candidates_.size(); ++c) {
      const uint32_t w = candidates_[c].weights[load->index] >> 4, before = candidates_[c].last_weight;
      if (w != 0 && w != before && amount(w) == token_) keep.push_back(c);
      due.push_back(amount(w) + (w == before ? " (left out: equal to the weight before)" : ""));
    }
    if (keep.empty()) {
      std::string list;
      for (const auto& d : due) list += (list.empty() ? "" : " or ") + d;
      return fail(now, "the weight recorded is " + token_ + ", the load placed at " + ms(load->on) + " weighs " + list);
    }
    narrow(keep);
    recorded_ = load->index;
    return;
  }
  // The weight left out: the load recorded weighs as much as the one before.
  const Load* load = last_removed(t);
  if (!load) return fail(now, "a price was printed with no load taken off the scale");
  extend_weights(load->index);
  std::vector<size_t> keep;
  for (size_t c = 0; c < candidates_.size(); ++c) {
    const uint32_t w = candidates_[c].weights[load->index] >> 4;
    if (w == candidates_[c].last_weight && w != 0) keep.push_back(c);
  }
  if (keep.empty()) {
    const uint32_t w = load_weight(load->index);
    return fail(now, "the line has no weight, but the load taken off at " + ms(load->off) + " weighs " + amount(w) +
                         " and the weight before was " + amount(candidates_.empty() ? 0 : candidates_[0].last_weight));
  }
  narrow(keep);
  recorded_ = load->index;
}

void FlowChecker::cost_done(Time now) {
  const Time t = token_time_;
  if (!recorded_) return fail(now, "a price with no weight recorded");
  const Load* load = nullptr;
  for (const Load& l : loads_)
    if (l.index == *recorded_) load = &l;
  // The unloading ramp reads 0 once the part left of the raw weight (16 times the weight, and
  // up to 15 more) is below 16: up to 1 / weight of its second before it is over.
  const uint32_t weight = load ? load_weight(load->index) : 0;
  const Time early = weight == 0 ? kSecond : kSecond / weight;
  // scale_getWeight tests the ramp's count before it reads the weights: a press taken between
  // the two makes that one call read 0 at once, and the flow prints the price at the press.
  const bool at_press = load && load->off != kNever && t >= load->off && t <= load->off + kPressLatency;
  if (!load || load->off == kNever || (!at_press && t + kSlack + early < load->off + kSecond))
    return fail(now, "the price was printed before the recorded load's unloading ramp was over" +
                         (load ? " (the load placed at " + ms(load->on) + ", taken off at " +
                                     (load->off == kNever ? std::string("no time") : ms(load->off)) + ")"
                               : std::string()));
  priced_at_press_ = at_press;
  // Two seeds whose loads print the same weight are told apart by the price.
  const uint32_t price = catalogue_[static_cast<size_t>(row_)].price;
  std::vector<size_t> keep;
  for (size_t c = 0; c < candidates_.size(); ++c)
    if (token_ == amount(calculo_precio(price, candidates_[c].weights[load->index] >> 4))) keep.push_back(c);
  const uint32_t cost = calculo_precio(price, weight);
  if (keep.empty())
    return fail(now, "the price of " + catalogue_[static_cast<size_t>(row_)].name + " at " + amount(weight) +
                         " kg is " + token_ + ", calculoPrecio gives " + amount(cost));
  narrow(keep);
  for (Candidate& c : candidates_) {
    c.last_weight = c.weights[load->index] >> 4;
    c.total = (c.total + calculo_precio(price, c.last_weight)) & 0xffffffffu;
  }
  ++purchases_;
  line_end_ = now;
  answer_pending_ = true;
  part_ = Part::LineStart;
}

void FlowChecker::keys_answered(uint8_t key, Time from, Time now) {
  // The press must overlap the window and last at least kReadKey; one still held is measured up to
  // now.
  auto pressed = [&](Time down, Time up) { return down <= now && (up == kNever || up >= from) && (up == kNever ? now : up) - down >= kReadKey; };
  bool found = std::any_of(keys_.begin(), keys_.end(), [&](const KeyPress& k) { return k.key == key && pressed(k.down, k.up); });
  // The firmware acts while the key is down, so its effect can show before the release is
  // recorded.
  if (key_down_[key]) found |= pressed(*key_down_[key], kNever);
  if (!found)
    fail(now, key == 0 ? "the order was closed with no key 0 since the question showed"
                       : "the next purchase began with no key 1 since the question showed");
}

// --- The screen -------------------------------------------------------------------------------

bool FlowChecker::text(const soc::LcdFrame& frame, int x, int y, int size, const char* s) const {
  return scenario::text_mismatches(frame, font_, x, y, size, s) == 0;
}

ScreenId FlowChecker::identify(const soc::LcdFrame& frame) const {
  static const char* const kPrompts[3] = {"Pulsar esquina superior izquierda", "Pulsar esquina inferior derecha",
                                          "Pulsar en el centro"};
  for (int i = 0; i < 3; ++i)
    if (text(frame, 20, 16, 1, kPrompts[i])) return {Screen::Prompt, i};
  if (text(frame, 20, 100, 1, "COLOQUE EL PRODUCTO EN LA BALANZA") && text(frame, 70, 130, 1, "(Pulsar boton)"))
    return {Screen::Place, 0};
  if (text(frame, 20, 100, 1, "RETIRE EL PRODUCTO DE LA BALANZA") && text(frame, 70, 130, 1, "(Pulsar boton)"))
    return {Screen::Remove, 0};
  if (text(frame, 50, 100, 1, "CONTINUAR COMPRANDO: tecla 1 ") && text(frame, 50, 130, 1, "FINALIZAR COMPRA: tecla 0"))
    return {Screen::Question, 0};
  if (text(frame, 100, 65, 2, "FRUTAS") && text(frame, 90, 170, 2, "VERDURAS")) return {Screen::Categories, 0};
  for (int c = 0; c < 2; ++c) {
    bool all = true;
    for (int i = 0; i < 4 && all; ++i) {
      // Names stand in two columns and two rows in the order of kCells, with catalogue entries 4c
      // to 4c + 3 for category c. A match needs all four, which is why a half-drawn screen is not
      // taken for this one.
      const int x = i % 2 ? 200 : 50, y = i < 2 ? 60 : 170;
      all = text(frame, x, y, 1, catalogue_[static_cast<size_t>(4 * c + i)].name.c_str()) &&
            text(frame, i % 2 ? 210 : 60, y + 20, 1, "euros/kilo");
    }
    if (all) return {Screen::Products, c};
  }
  if (text(frame, 40, 30, 2, "Proyecto Vemt") && text(frame, 0, 80, 1, "Grupo 5:")) return {Screen::Splash, 0};
  auto same = [&](const std::vector<uint8_t>& levels, bool blank) {
    // Compares every pixel except the clock's corner, x from 220 and y below 16, where the time is
    // drawn over the picture. The blank case never reads levels, which is empty then.
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        if (!(x >= 220 && y < 16) && frame.at(x, y) != (blank ? 0 : levels[static_cast<size_t>(320 * y + x)])) return false;
    return true;
  };
  if (same({}, true)) return {Screen::Blank, 0};
  for (const PictureLevels& p : pictures_) {
    if (!same(p.levels, false)) continue;
    if (p.name == "FRUTAS") return {Screen::CategoryPicture, 0};
    if (p.name == "VERDURAS") return {Screen::CategoryPicture, 1};
    for (size_t i = 0; i < catalogue_.size(); ++i)
      if (catalogue_[i].name == p.name) return {Screen::ProductPicture, static_cast<int>(i)};
  }
  // Screens in the middle of a redraw end up here, so check_screen() tolerates this result for a
  // while.
  return {Screen::Unknown, 0};
}

bool FlowChecker::may_follow(const ScreenId& from, const ScreenId& to) const {
  const bool start_from = from.screen == Screen::Unknown || from.screen == Screen::Blank || from.screen == Screen::Prompt;
  if (start_from) return to.screen == Screen::Blank || to.screen == Screen::Prompt || to.screen == Screen::Splash;
  if (to.screen == Screen::Blank || to.screen == Screen::Prompt || to.screen == Screen::Splash) return false;
  int at = from.screen == Screen::Splash ? -1 : cycle_position(from.screen);
  int category = from.screen == Screen::CategoryPicture || from.screen == Screen::Products ? from.param : category_;
  for (int step = 0; step < 7; ++step) {
    at = (at + 1) % 7;
    const Screen s = kCycle[at];
    if (s == Screen::CategoryPicture && s != to.screen) return false;  // never unseen: 2 s
    if (s == to.screen) {
      if (s == Screen::Products) return to.param == category;
      if (s == Screen::ProductPicture) return to.param / 4 == category;
      return true;
    }
    // The unloading screen lasts as long as the customer waits to press, when the price is
    // printed at the press.
    if (!may_pass_unseen(s) && !(s == Screen::Remove && priced_at_press_)) return false;
  }
  return false;
}

void FlowChecker::enter(const ScreenId& id, Time now) {
  if (!may_follow(shown_, id)) return fail(now, describe(id) + " came after " + describe(shown_));
  switch (id.screen) {
    case Screen::Splash: clock_from_ = now + kClockHidden; break;
    case Screen::CategoryPicture:
      if (answer_pending_) {
        keys_answered(1, line_end_, now);
        answer_pending_ = false;
      }
      {
        const Reads r = reads(now);
        if (std::none_of(r.hits.begin(), r.hits.end(), [&](const Hit& h) { return h.zone == id.param && h.at.lo <= now; }))
          return fail(now, describe(id) + " showed with no read of a touch on its zone since the category screen" +
                               touches_text(touch_wait_.lo, now));
        touch_wait_ = {kNever, kNever};
      }
      category_ = id.param;
      break;
    case Screen::Categories:
      if (answer_pending_) {
        keys_answered(1, line_end_, now);
        answer_pending_ = false;
        // The screen is drawn from the release of the key 1 read; which key that was, the
        // screen's last two looks tell (each release gives the wait's bounds).
        const Window seen{previous_look_, now + 10 * kUs};
        Window wait{kNever, 0};
        for (const KeyPress& k : keys_) {
          if (k.key != 1 || k.up < line_end_ || k.up - std::max(k.down, line_end_) < kReadKey) continue;
          const Window w = after({k.up, k.up}, kKeyCpu, kCpuTolerance);
          if (w.hi < seen.lo || w.lo > seen.hi) continue;
          wait = {std::min(wait.lo, std::max(w.lo, seen.lo)), std::max(wait.hi, std::min(w.hi, seen.hi))};
        }
        touch_wait_ = wait.lo == kNever ? seen : wait;
        wait_category_ = true;
      }
      break;
    case Screen::ProductPicture: picture_row_ = id.param; break;
    case Screen::Place:
      priced_at_press_ = false;
      if (part_ != Part::Tabs && part_ != Part::FirstAmount)
        return fail(now, "the weighing screen showed before the product's line began");
      if (picture_row_ != row_) return fail(now, "the picture shown was not of the product on the receipt, " + token_);
      break;
    default: break;
  }
  shown_ = id;
  shown_since_ = now;
  clock_off_since_.reset();  // a new screen covers the clock until the next tick
  clock_wrong_since_.reset();
}

void FlowChecker::check_clock(const soc::LcdFrame& frame, Time now) {
  if (now < clock_from_) return;
  // The time as the tick draws it: hours at 240, minutes at 270, seconds at 300, no leading zeros.
  auto number = [&](int x) -> int {
    const std::string s = scenario::read_text(frame, font_, x, 0, 1, 2);
    if (s.size() != 2 || s[0] < '0' || s[0] > '9') return -1;
    if (s[1] == ' ') return s[0] - '0';
    if (s[1] < '0' || s[1] > '9' || s[0] == '0') return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
  };
  const int h = number(240), m = number(270), s = number(300);
  const bool drawn = h >= 0 && m >= 0 && s >= 0 && scenario::read_text(frame, font_, 260, 0, 1, 1) == ":" &&
                     scenario::read_text(frame, font_, 290, 0, 1, 1) == ":" &&
                     scenario::read_text(frame, font_, 220, 0, 1, 2) == "  ";
  if (!drawn) {
    if (!clock_off_since_) clock_off_since_ = now;
    if (now - *clock_off_since_ > kClockHidden)
      fail(now, "the clock cells show " + scenario::quote_bytes(scenario::read_text(frame, font_, 220, 0, 1, 11)) +
                    " since " + ms(*clock_off_since_) + " on " + describe(shown_) + ": no time");
    return;
  }
  clock_off_since_.reset();
  const soc::Rtc& rtc = board_.rtc();
  const int rh = from_bcd(rtc.peek(soc::Rtc::kBcdhour, sim::Width::Byte));
  const int rm = from_bcd(rtc.peek(soc::Rtc::kBcdmin, sim::Width::Byte));
  const int rs = from_bcd(rtc.peek(soc::Rtc::kBcdsec, sim::Width::Byte));
  const int rtc_second = rh * 3600 + rm * 60 + rs, shown = h * 3600 + m * 60 + s;
  // The tick drew the RTC's time of its own moment: this second or the one before.
  if (shown == rtc_second || (shown + 1) % 86400 == rtc_second) {
    clock_wrong_since_.reset();
    return;
  }
  // The flow draws with the tick let through: a tick in the middle of a clear or a picture
  // leaves the clock wrong, or erased in part, until the next tick has drawn it again.
  if (!clock_wrong_since_) clock_wrong_since_ = now;
  const Time since = *clock_wrong_since_;
  const Time next_tick = tick0_ == kNever ? since + kSecond
                         : since <= tick0_ ? tick0_
                                           : tick0_ + (since - tick0_ + kSecond - 1) / kSecond * kSecond;
  if (now > next_tick + kTickSlop + kTickHandlerMax + 3 * kRecheck) {
    char text[96];
    std::snprintf(text, sizeof text, "the clock shows %d:%d:%d, the RTC's time is %d:%d:%d", h, m, s, rh, rm, rs);
    fail(now, text);
  }
}

void FlowChecker::check_screen(Time now) {
  previous_look_ = last_look_;
  last_look_ = now;
  const soc::LcdFrame frame = board_.lcd_frame();
  const ScreenId id = identify(frame);
  const bool flow = shown_.screen != Screen::Unknown && shown_.screen != Screen::Blank && shown_.screen != Screen::Prompt;
  const bool passing = id.screen == Screen::Unknown || (flow && id.screen == Screen::Blank);
  next_check_ = now + kScreenPoll;
  if (passing) {
    clock_wrong_since_.reset();  // being redrawn
    if (!unknown_since_) unknown_since_ = now;
    if (now - *unknown_since_ > kRedraw) {
      std::string lines;
      for (int y : {16, 30, 60, 100, 130, 170}) {
        lines += ' ';
        lines += scenario::quote_bytes(scenario::read_text(frame, font_, 0, y, 1, 35));
      }
      return fail(now, "the screen has shown none of the flow's screens since " + ms(*unknown_since_) +
                           " (after " + describe(shown_) + "); its lines read" + lines);
    }
    next_check_ = now + kRecheck;
    return;
  }
  unknown_since_.reset();
  if (!(id == shown_)) enter(id, now);
  if (failure_) return;
  check_clock(frame, now);
  if (clock_wrong_since_ || clock_off_since_) next_check_ = now + (clock_wrong_since_ ? kRecheck : kScreenPoll);
}

// --- Answers due ------------------------------------------------------------------------------

void FlowChecker::check_deadlines(Time now) {
  // A press after the lock-out is taken at once.
  if (!candidates_.empty())
    for (Time p : presses_)
      if ((!any_accepted_press_ || p >= last_accepted_press_ + kSecond + kPressLatency) && p + kPressLatency < now)
        return fail(now, "the push-button press at " + ms(p) + " was not taken, though the lock-out was over");

  // A read of the touch driver on a zone is answered: a picture, or the product's name.
  const bool category = shown_.screen == Screen::Categories && wait_category_;
  const bool product = shown_.screen == Screen::Products && !wait_category_ && part_ == Part::Name && token_.empty();
  if ((category || product) && touch_wait_.lo != kNever) {
    const Reads r = reads(now);
    Time latest = 0;
    for (const Hit& h : r.hits) latest = std::max(latest, h.at.hi);
    if (!r.open && !r.hits.empty() && latest != kNever && now > latest + kAnswer) {
      const Hit& h = r.hits.front();
      return fail(now, "the touch driver read (" + std::to_string(h.h) + ", " + std::to_string(h.v) + ") by " + ms(latest) +
                           " on " + describe(shown_) + ", which was not answered" + touches_text(touch_wait_.lo, now));
    }
  }
  if (shown_.screen == Screen::Question) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      const KeyPress& k = keys_[i];
      if (k.down < shown_since_) continue;
      const bool alone = (i == 0 || keys_[i - 1].up + 150 * kMillisecond <= k.down) &&
                         std::none_of(key_down_.begin(), key_down_.end(), [](const auto& d) { return d.has_value(); });
      if (alone && k.key <= 1 && k.up - k.down >= kSureKey && now > k.up + 100 * kMillisecond + kAnswer && answer_pending_)
        return fail(now, "key " + std::to_string(k.key) + " from " + ms(k.down) + " to " + ms(k.up) + " was not taken");
      break;
    }
  }
  if (shown_.screen == Screen::Place && (part_ == Part::Tabs || part_ == Part::FirstAmount) && token_.empty()) {
    // A load that settled is recorded: a second after it showed non-zero, and 250 ms unchanged.
    const Load* load = loads_.empty() ? nullptr : &loads_.back();
    bool heavy = load && load->off == kNever && !candidates_.empty();
    if (heavy) extend_weights(load->index);
    for (size_t c = 0; heavy && c < candidates_.size(); ++c) heavy = candidates_[c].weights[load->index] >> 4 != 0;
    if (heavy && now > std::max(load->on, shown_since_) + 1250 * kMillisecond + kAnswer)
      return fail(now, "the load placed at " + ms(load->on) + " has not been recorded");
  }
  if (shown_.screen == Screen::Remove && (loads_.empty() || loads_.back().off != kNever) && line_end_ < shown_since_) {
    const Load* load = loads_.empty() ? nullptr : &loads_.back();
    if (load && now > std::max(load->off, shown_since_) + kSecond + kAnswer)
      return fail(now, "the load taken off at " + ms(load->off) + " has not been priced");
  }
}

void FlowChecker::poll(Time now) {
  if (failure_) return;
  if (board_.machine().halted()) {
    char text[64];
    std::snprintf(text, sizeof text, "the firmware halted (segment display 0x%02x)", board_.segments());
    return fail(now, text);
  }
  // The screen comes before the deadlines, because those depend on shown_ and would blame the
  // firmware for an answer already on display.
  if (now >= next_check_) check_screen(now);
  if (!failure_ && started_) check_deadlines(now);
}

}  // namespace ev40::monkey
