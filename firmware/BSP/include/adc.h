// The S3C44B0X's analog-to-digital converter, by polling: power control with a state flag, the
// mean of five 10-bit conversions of one input, and a handler for the converter's interrupt
// (which the system leaves unused). The touch screen reads its panel through adc_getSample.
#ifndef ADC_H
#define ADC_H

#include "common_types.h"

// Input numbers of adc_getSample.
#define ADC_AIN0  0
#define ADC_AIN1  1
#define ADC_AIN2  2
#define ADC_AIN3  3
#define ADC_AIN4  4
#define ADC_AIN5  5
#define ADC_AIN6  6
#define ADC_AIN7  7

extern "C" {

// ADCPSR = 19 (a conversion of 16 converter clocks of MCLK / 40: 10 us), then adc_off.
void adc_init(void);
// Wakes the converter, waits 10 ms for it, and records ON.
void adc_on(void);
// Puts the converter to sleep at once and records OFF.
void adc_off(void);
// The last of adc_on / adc_off: ON or OFF. Not read from the converter.
uint8 adc_status(void);

// The mean (truncated) of five conversions of input ch (0..7, not checked), 10 ms after the
// input is selected. Selecting the input wakes a sleeping converter and leaves it awake; the
// recorded state is not changed. Busy-waits: main flow only.
uint16 adc_getSample(uint8 ch);

// `isr` into pISR_ADC, a pending request cleared, the source and the global mask opened.
void adc_open(void (*isr)(void));
// The source masked, isr_ADC_dummy back in its slot.
void adc_close(void);

}

#endif
