// System start-up and exception handling: brings the chip from the state in which the boot code
// enters main into the state every driver assumes (watchdog off, 64 MHz, every interrupt source
// masked behind a dummy handler, supervisor mode with IRQ on and FIQ off, ports, UART0, banner),
// and catches every exception or interrupt that no driver has claimed.
//
// Also here: the processor-mode values and short inline sequences on the processor status.
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"

// --- Processor modes (CPSR bits 4..0) ---------------------------------------------------------
#define USRMODE  0x10
#define FIQMODE  0x11
#define IRQMODE  0x12
#define SVCMODE  0x13
#define ABTMODE  0x17
#define UNDMODE  0x1b
#define SYSMODE  0x1f

// --- Processor status macros ------------------------------------------------------------------
// Each writes only the CPSR's control byte (mode, T, F, I); the flags are left alone.

// One no-operation instruction.
#define NOP  asm volatile("nop")

// Mode field (bits 4..0) set to `mode`, by read-modify-write of the CPSR.
#define SET_OPMODE(mode)                                                   \
  do {                                                                     \
    uint32 set_opmode_psr_;                                                \
    asm volatile("mrs %0, cpsr\n\t"                                        \
                 "bic %0, %0, #0x1f\n\t"                                   \
                 "orr %0, %0, %1\n\t"                                      \
                 "msr cpsr_c, %0"                                          \
                 : "=&r"(set_opmode_psr_)                                  \
                 : "r"((uint32)(mode))                                     \
                 : "memory");                                              \
  } while (0)

// I bit (bit 7) set to `value`: 1 disables IRQ, 0 enables it.
#define SET_IRQFLAG(value)                                                 \
  do {                                                                     \
    uint32 set_irqflag_psr_;                                               \
    asm volatile("mrs %0, cpsr\n\t"                                        \
                 "bic %0, %0, #0x80\n\t"                                   \
                 "orr %0, %0, %1, lsl #7\n\t"                              \
                 "msr cpsr_c, %0"                                          \
                 : "=&r"(set_irqflag_psr_)                                 \
                 : "r"((uint32)(value))                                    \
                 : "memory");                                              \
  } while (0)

// F bit (bit 6) set to `value`: 1 disables FIQ, 0 enables it.
#define SET_FIQFLAG(value)                                                 \
  do {                                                                     \
    uint32 set_fiqflag_psr_;                                               \
    asm volatile("mrs %0, cpsr\n\t"                                        \
                 "bic %0, %0, #0x40\n\t"                                   \
                 "orr %0, %0, %1, lsl #6\n\t"                              \
                 "msr cpsr_c, %0"                                          \
                 : "=&r"(set_fiqflag_psr_)                                 \
                 : "r"((uint32)(value))                                    \
                 : "memory");                                              \
  } while (0)

// A critical section: INT_DISABLE saves the CPSR on the current stack and turns IRQ and FIQ off;
// INT_ENABLE takes the saved word back and writes its control byte, which restores the earlier
// interrupt state and mode (it does not force interrupts on). They open and close one block, so
// they must be used as a balanced pair in one function (a lone one does not compile), and pairs
// nest. The saved word is a local of that block, kept in the function's own stack frame: a push
// behind the compiler's back would shift every stack-relative access it makes in between.
#define INT_DISABLE                                                        \
  {                                                                        \
    volatile uint32 int_saved_cpsr_;                                       \
    {                                                                      \
      uint32 int_disable_psr_;                                             \
      asm volatile("mrs %0, cpsr" : "=r"(int_disable_psr_) : : "memory"); \
      int_saved_cpsr_ = int_disable_psr_;                                  \
      asm volatile("msr cpsr_c, %0"                                        \
                   :                                                       \
                   : "r"(int_disable_psr_ | 0xc0)                          \
                   : "memory");                                            \
    }

#define INT_ENABLE                                                         \
    asm volatile("msr cpsr_c, %0" : : "r"((uint32)int_saved_cpsr_) : "memory"); \
  }

// Inside an IRQ handler, lets further IRQs in: pushes the SPSR on the IRQ stack, switches to
// system mode with IRQ and FIQ enabled (control byte 0x1f) and pushes the system-mode link
// register on the system stack. IRQ_NESTING_DISABLE undoes it in the mirror order, back to IRQ
// mode with IRQ disabled and FIQ enabled (control byte 0x92). Between the two the handler runs
// on the system stack: keep to function calls there, with nothing of the handler's own stack
// frame used between them.
#define IRQ_NESTING_ENABLE                                                 \
  do {                                                                     \
    uint32 irq_nesting_psr_;                                               \
    asm volatile("mrs %0, spsr\n\t"                                        \
                 "stmfd sp!, {%0}\n\t"                                     \
                 "msr cpsr_c, #0x1f\n\t"                                   \
                 "stmfd sp!, {lr}"                                         \
                 : "=&r"(irq_nesting_psr_)                                 \
                 :                                                         \
                 : "memory");                                              \
  } while (0)

#define IRQ_NESTING_DISABLE                                                \
  do {                                                                     \
    uint32 irq_nesting_psr_;                                               \
    asm volatile("ldmfd sp!, {lr}\n\t"                                     \
                 "msr cpsr_c, #0x92\n\t"                                   \
                 "ldmfd sp!, {%0}\n\t"                                     \
                 "msr spsr_cxsf, %0"                                       \
                 : "=&r"(irq_nesting_psr_)                                 \
                 :                                                         \
                 : "memory");                                              \
  } while (0)

// Spin lock on the byte at address `mutex`: swaps 1 into it atomically (SWPB) until the value
// swapped out was not 1. UNLOCK_MUTEX stores the byte 0 there.
#define LOCK_MUTEX(mutex)                                                  \
  do {                                                                     \
    uint32 lock_mutex_old_;                                                \
    asm volatile("1:\n\t"                                                  \
                 "swpb %0, %1, [%2]\n\t"                                   \
                 "cmp %0, #1\n\t"                                          \
                 "beq 1b"                                                  \
                 : "=&r"(lock_mutex_old_)                                  \
                 : "r"((uint32)1), "r"(mutex)                              \
                 : "cc", "memory");                                        \
  } while (0)

#define UNLOCK_MUTEX(mutex)                                                \
  do {                                                                     \
    asm volatile("strb %1, [%0]"                                           \
                 :                                                         \
                 : "r"(mutex), "r"((uint32)0)                              \
                 : "memory");                                              \
  } while (0)

extern "C" {

// The whole start-up; called once, first, by main.
void sys_init(void);
// Idle mode: the core stops until an interrupt, the peripherals keep running.
void sleep(void);

// The dummy handlers, one per slot of the RAM handler table but pISR_RESET and the reserved
// word. Each reports "\n\n*** ERROR FATAL: ejecutando <its name>" on UART0, shows 0x75 on the
// segment display and stops the firmware for good. Drivers put theirs back when they close.
void isr_UNDEF_dummy(void) __attribute__((interrupt("IRQ")));
void isr_SWI_dummy(void) __attribute__((interrupt("IRQ")));
void isr_PABORT_dummy(void) __attribute__((interrupt("IRQ")));
void isr_DABORT_dummy(void) __attribute__((interrupt("IRQ")));
void isr_IRQ_dummy(void) __attribute__((interrupt("IRQ")));
void isr_FIQ_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ADC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_RTC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UTXD1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UTXD0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_SIO_dummy(void) __attribute__((interrupt("IRQ")));
void isr_IIC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_URXD1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_URXD0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER5_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER4_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER3_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER2_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UERR01_dummy(void) __attribute__((interrupt("IRQ")));
void isr_WDT_dummy(void) __attribute__((interrupt("IRQ")));
void isr_BDMA1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_BDMA0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ZDMA1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ZDMA0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TICK_dummy(void) __attribute__((interrupt("IRQ")));
void isr_PB_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ETHERNET_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TS_dummy(void) __attribute__((interrupt("IRQ")));
void isr_KEYPAD_dummy(void) __attribute__((interrupt("IRQ")));
void isr_USB_dummy(void) __attribute__((interrupt("IRQ")));

}

#endif
