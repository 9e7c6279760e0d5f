// The scale emulator: the board has no weighing cell, so the push-buttons stand in for one.
// Either button toggles the scale between empty and loaded (a pseudo-random load); the weight
// ramps to its new value over one second, the LEDs are lit while the scale is loaded, and the
// buttons are ignored for one second after each press. Timers 4 (the ramp) and 5 (the
// lock-out) belong to it.
#ifndef SCALEEMULATOR_H
#define SCALEEMULATOR_H

#include "fix_types.h"

// Ticks of timers 4 and 5 (15625 Hz) in the ramp and in the lock-out: one second.
#define TICKS2STABLE  15625

extern "C" {

// Timers 4 and 5, the LEDs and the push-button interrupt; seeds the generator from the RTC and
// empties the scale. Runs after the last timers_init, which would clear the timers' clocks.
void scale_init(void);
// The weight now, in kilos with QM fractional bits: 0..4095. Never blocks.
ufix16 scale_getWeight(void);
// Whether the weight is still on its way to a new value (the second after a press); once not,
// scale_getWeight reads the load's final weight. Never blocks.
int scale_isRamping(void);

}

#endif
