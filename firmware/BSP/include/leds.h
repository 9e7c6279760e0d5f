// The board's two LEDs, on port B bits 9 (left) and 10 (right), lit while their bit is 0.
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

#define LEFT_LED   1
#define RIGHT_LED  2

#endif
