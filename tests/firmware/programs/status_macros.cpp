// A test image for the processor-status macros of the firmware's system header, which the
// firmware itself keeps for later use: critical sections, the byte spin lock, and an IRQ
// handler that lets a higher-priority IRQ in. Built against the firmware's headers and linked
// like the firmware; the tests call its functions through the fixture.
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {

inline uint32 cpsr()
{
  uint32 value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

}  // namespace

extern "C" {

volatile uint32 outer_cpsr, inner_cpsr, between_cpsr;

// Two nested critical sections; returns the CPSR after both.
uint32 critical_sections(void)
{
  INT_DISABLE;
  outer_cpsr = cpsr();
  INT_DISABLE;
  inner_cpsr = cpsr();
  INT_ENABLE;
  between_cpsr = cpsr();
  INT_ENABLE;
  return cpsr();
}

void lock(volatile uint8 *mutex)
{
  LOCK_MUTEX(mutex);
}

void unlock(volatile uint8 *mutex)
{
  UNLOCK_MUTEX(mutex);
}

// The ADC's handler lets IRQs in and waits, in system mode, until EINT0's handler has run.
volatile uint32 outer_runs, inner_runs, outer_mode_while_nested;

__attribute__((noinline)) void wait_for_inner(void)
{
  outer_mode_while_nested = cpsr();
  while (inner_runs == 0) {
  }
}

__attribute__((interrupt("IRQ"))) void outer_isr(void)
{
  IRQ_NESTING_ENABLE;
  wait_for_inner();
  IRQ_NESTING_DISABLE;
  outer_runs = outer_runs + 1;
  I_ISPC = BIT_ADC;
}

__attribute__((interrupt("IRQ"))) void inner_isr(void)
{
  inner_runs = inner_runs + 1;
  I_ISPC = BIT_EINT0;
}

void nesting_setup(void)
{
  pISR_ADC = (uint32)outer_isr;
  pISR_USB = (uint32)inner_isr;  // EINT0's slot
  INTMOD = 0;
  I_ISPC = 0x3ffffff;
  INTCON = 1;                    // vectored, IRQ line on, FIQ line off
  INTMSK = ~(BIT_ADC | BIT_EINT0 | BIT_GLOBAL);
}

}

int main()
{
  for (;;) {
  }
}
