// The scale emulator: the board has no weighing cell, so the push-buttons stand in for one.
// Either button toggles the scale between empty and loaded (a pseudo-random load); the weight
// ramps to its new value over one second, the LEDs are lit while the scale is loaded, and the
// buttons are ignored for one second after each press. Timers 4 (the ramp) and 5 (the
// lock-out) belong to it.
#ifndef SCALEEMULATOR_H
#define SCALEEMULATOR_H

#include "fix_types.h"

extern "C" {

// Timers 4 and 5, the LEDs and the push-button interrupt; seeds the generator from the RTC and
// empties the scale. Runs after the last timers_init, which would clear the timers' clocks.
void scale_init(void);
// The weight now, in kilos with QM fractional bits: 0..4095. Never blocks. While a load ramps
// up or down (the second after a press) the weight is on its way to the new value.
ufix16 scale_getWeight(void);

}

#endif
