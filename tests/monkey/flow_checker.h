// What the monkey checks while random customers use the scale: a model of the checkout flow
// that follows the firmware only by what it shows and sends (the LCD, UART0's bytes, the LEDs)
// and by the inputs it was given, and fails at the first thing that does not fit:
//
// - the firmware halted;
// - the screen is none of the flow's screens (told by their texts, or a picture), or not the
//   one that may come next, for longer than a redraw takes;
// - the clock cells do not read the RTC's time (the time of its last tick);
// - a receipt byte differs from the receipt as the model writes it: the header, each line's
//   number, the product of the touch that the driver read, its weight (the final value of the load on
//   the scale, left out when equal to the weight recorded before), its price
//   calculoPrecio(price, weight), the closing with the sum of the order's prices (32 bits);
// - a load is recorded less than a second after it was placed, or after it was taken off once
//   its unloading ramp read less than its weight, a price is printed before the
//   load's unloading ramp is over (other than at the unloading press itself), the LEDs change
//   without an accepted press;
// - a category picture or a product comes with no read of the touch driver on its zone: the
//   driver is followed touch by touch, from when the flow begins to wait (see explore());
// - the flow does not answer in time an input it must take: a load that settled, a load taken
//   off, a touch the driver read on a zone, key 0 or 1 given alone.
//
// The scale emulator's loads are the firmware's generator seeded from the RTC's minutes and
// seconds when it starts, just before the time dialogue; the model keeps the two seeds around
// that moment until the first recorded weight tells which one it was.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "host/scenario/screen_text.h"
#include "sim/time.h"

namespace ev40::monkey {

using sim::Time;
namespace scenario = host::scenario;

struct Product {
  std::string name;
  uint32_t price = 0;  // euros a kilo, 10 fractional bits
};

// The screens of the flow, as the customer sees them.
enum class Screen {
  Unknown,
  Blank,        // before the splash: the calibration's cleared screen, video off
  Prompt,       // a calibration prompt (param: 0 top left, 1 bottom right, 2 centre)
  Splash,
  Categories,
  CategoryPicture,  // param: 0 fruit, 1 vegetables
  Products,         // param: 0 fruit, 1 vegetables
  ProductPicture,   // param: the catalogue row
  Place,            // COLOQUE EL PRODUCTO EN LA BALANZA
  Remove,           // RETIRE EL PRODUCTO DE LA BALANZA
  Question,         // CONTINUAR COMPRANDO / FINALIZAR COMPRA
};

struct ScreenId {
  Screen screen = Screen::Unknown;
  int param = 0;
  bool operator==(const ScreenId&) const = default;
};

std::string describe(const ScreenId& id);

// The ten pictures as the LCD shows them, 320 x 240 levels, in the loader's order.
struct PictureLevels {
  std::string name;  // in capitals, as the catalogue names them
  std::vector<uint8_t> levels;
};
std::vector<PictureLevels> read_pictures(const std::string& folder);

// The catalogue as the image holds it (`productos`), read from the board's memory.
std::vector<Product> read_catalogue(board::S3cev40& board, uint32_t table);

class FlowChecker {
 public:
  FlowChecker(board::S3cev40& board, scenario::Font font, std::vector<PictureLevels> pictures,
              std::vector<Product> catalogue, const std::tm& power_on);

  // What the board was given and what it gave, as it happens (`now` the machine's time).
  void input(const board::BoardInput& input, Time now);
  void uart_byte(uint8_t byte, Time now);
  void leds(board::LedState state, Time now);
  // The checks that are due; call at least every next_poll().
  void poll(Time now);
  Time next_poll() const { return next_check_; }

  const std::optional<std::string>& failure() const { return failure_; }
  ScreenId screen() const { return shown_; }
  bool started() const { return started_; }  // the first order's header came
  bool loaded() const { return board_.leds().left; }
  const std::string& uart() const { return uart_; }
  uint64_t orders() const { return orders_; }
  uint64_t purchases() const { return purchases_; }

 private:
  struct Touch {
    Time down, up;
    int x, y;  // the pixel touched; a move ends one Touch and begins the next at once
  };
  // An instant known only within bounds.
  struct Window {
    Time lo, hi;
  };
  // A read of the touch driver that hit a zone (a category or a product cell), and when
  // ts_getpos returned it.
  struct Hit {
    int zone;
    Window at;
    int h, v;  // the place read
  };
  struct Reads {
    std::vector<Hit> hits;
    bool open = false;  // some course of the reads hit no zone, or not yet
  };
  struct KeyPress {
    Time down, up;
    uint8_t key;
  };
  struct Load {
    Time on, off;  // off: kNever while on
    size_t index;  // which load of the generator: 0 the first
  };
  enum class Part { Start, Header, LineStart, Number, Name, Tabs, FirstAmount, Tabs2, Cost, Closing };
  static constexpr Time kNever = sim::kNever;

  void fail(Time now, const std::string& what);
  ScreenId identify(const soc::LcdFrame& frame) const;
  bool text(const soc::LcdFrame& frame, int x, int y, int size, const char* s) const;
  void check_screen(Time now);
  void enter(const ScreenId& id, Time now);
  bool may_follow(const ScreenId& from, const ScreenId& to) const;
  void check_clock(const soc::LcdFrame& frame, Time now);
  void check_deadlines(Time now);

  // The receipt.
  void expect_text(uint8_t byte, Time now);
  void line_byte(uint8_t byte, Time now);
  void number_done(Time now);
  void name_done(Time now);
  void first_amount_done(bool weight, Time now);
  void cost_done(Time now);
  void keys_answered(uint8_t key, Time window_start, Time now);
  void extend_weights(size_t index);
  void narrow(const std::vector<size_t>& candidates);  // the seeds that still fit
  uint32_t load_weight(size_t index) const;
  Time unloading_flat(size_t index) const;  // how long the unloading ramp reads the weight on
  const Load* last_placed(Time t) const;
  const Load* last_removed(Time t) const;
  // The touch driver (ts_getpos) as the flow calls it: which touch it reads, when and where.
  bool pressed_at(Time t) const;
  Time next_press(Time t) const;    // the first moment from t on with the panel pressed
  Time next_release(Time t) const;  // the first moment from t on with it free (kNever: not yet)
  void readings(Window w, bool x_axis, std::vector<int>& out) const;
  Time run(Time from, Time cpu, bool longest) const;
  Window after(Window from, Time cpu, Time tolerance) const;
  void explore(Window wait, bool category, Time until, int depth, Reads& reads) const;
  Reads reads(Time until) const;
  std::string touches_text(Time from, Time to) const;

  board::S3cev40& board_;
  scenario::Font font_;
  std::vector<PictureLevels> pictures_;
  std::vector<Product> catalogue_;
  std::tm power_on_;
  std::optional<std::string> failure_;
  Time next_check_ = 0;

  // Inputs.
  std::vector<Touch> touches_;
  std::vector<KeyPress> keys_;
  std::optional<Touch> touch_down_;
  // When the flow began waiting for the current screen's touch (kind: a category screen or a
  // product screen); lo kNever while it is not known.
  Window touch_wait_{kNever, kNever};
  bool wait_category_ = false;
  Time rx_done_ = 0;       // when the last byte typed has reached the firmware
  Time tick0_ = kNever;    // the RTC's first tick: the ticks follow every second
  Time last_look_ = 0, previous_look_ = 0;  // the screen's last two looks
  std::array<std::optional<Time>, 16> key_down_{};
  std::array<Time, 2> button_down_{kNever, kNever};  // the last press of each button
  std::vector<Time> presses_;                         // every button press, in order

  // Screens.
  ScreenId shown_;
  Time shown_since_ = 0;
  std::optional<Time> unknown_since_;
  std::optional<Time> clock_off_since_;
  std::optional<Time> clock_wrong_since_;
  Time clock_from_ = kNever;  // the first tick's redraw is due by then
  int category_ = -1;         // of the last category picture
  int picture_row_ = -1;      // of the last product picture

  // The scale.
  std::vector<Load> loads_;
  Time last_accepted_press_ = 0;
  bool any_accepted_press_ = false;
  // The candidates for the emulator's seed, until what the receipt prints tells them apart: two
  // seeds may give loads that print the same weight and price, and differ only in the order's
  // total or in whether a later weight equals the one before.
  struct Candidate {
    uint32_t seed = 0;
    uint32_t state = 0;             // its generator
    std::vector<uint32_t> weights;  // its raw loads so far
    uint64_t total = 0;             // its order's total (32 bits)
    uint32_t last_weight = 0;       // its weight recorded last
  };
  std::vector<Candidate> candidates_;

  // The receipt.
  std::string uart_;
  Part part_ = Part::Start;
  std::string expected_;
  size_t expected_at_ = 0;
  std::string token_;
  Time token_time_ = 0;
  Time line_time_ = 0;     // the line's number
  int tabs_ = 0;
  int row_ = -1;
  uint32_t number_ = 0;
  std::optional<size_t> recorded_;  // the load the current line recorded
  Time line_end_ = 0;               // the last price's '\n'
  bool answer_pending_ = false;     // a line ended: key 0 or 1 is awaited
  bool priced_at_press_ = false;    // the price came at the unloading press itself
  bool started_ = false;
  uint64_t orders_ = 0, purchases_ = 0;

};

}  // namespace ev40::monkey
