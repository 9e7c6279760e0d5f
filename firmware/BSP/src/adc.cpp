// Analog-to-digital converter: ADCCON, ADCPSR and ADCDAT, polled.

#include "adc.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

namespace {

constexpr uint32 kPrescaler = 19;
constexpr uint16 kSettleMs = 10;         // after waking or selecting an input
constexpr uint32 kSamples = 5;

constinit uint8 state = OFF;

}  // namespace

extern "C" void adc_init(void)
{
  ADCPSR = kPrescaler;
  adc_off();
}

extern "C" void adc_on(void)
{
  ADCCON = ADCCON & ~ADCCON_SLEEP;
  sw_delay_ms(kSettleMs);
  state = ON;
}

extern "C" void adc_off(void)
{
  ADCCON = ADCCON | ADCCON_SLEEP;
  state = OFF;
}

extern "C" uint8 adc_status(void)
{
  return state;
}

extern "C" uint16 adc_getSample(uint8 ch)
{
  // One whole store: the input in bits 4..2, the sleep bit (and every other) 0, so a sleeping
  // converter wakes with the selection.
  ADCCON = static_cast<uint32>(ch) << ADCCON_INPUT_SHIFT;
  sw_delay_ms(kSettleMs);
  uint32 sum = 0;
  for (uint32 i = 0; i < kSamples; ++i) {
    ADCCON = ADCCON | ADCCON_ENABLE_START;
    // The start bit clears once the conversion has begun: only then does the end flag speak of
    // this conversion rather than the previous one.
    while (ADCCON & ADCCON_ENABLE_START) {
    }
    while (!(ADCCON & ADCCON_FLAG)) {
    }
    sum += ADCDAT & ADCDAT_RESULT;
  }
  return static_cast<uint16>(sum / kSamples);
}

extern "C" void adc_open(void (*isr)(void))
{
  pISR_ADC = reinterpret_cast<uint32>(isr);
  I_ISPC = BIT_ADC;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_ADC);
}

extern "C" void adc_close(void)
{
  INTMSK = INTMSK | BIT_ADC;
  pISR_ADC = reinterpret_cast<uint32>(isr_ADC_dummy);
}
