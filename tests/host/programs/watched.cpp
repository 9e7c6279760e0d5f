// The program the watchpoint tests debug: each kind of data access to three variables, first
// in ARM code, then in Thumb code, with a label on every instruction, so that gdb's `info
// symbol $pc` names the instruction a stop is at. Then it halts.
//   target   STR (written 1 in ARM, 2 in Thumb), then LDR
//   pair[1]  the last word of an STM (written 7 in ARM, 8 in Thumb), then of an LDM
//   swapped  SWP (ARM only: Thumb has none): read 5, written 9; the write is its last access
#include <stdint.h>

volatile uint32_t target = 0;
volatile uint32_t pair[2] = {0, 0};
volatile uint32_t swapped = 5;

extern "C" void arm_accesses();
extern "C" void thumb_accesses();

asm(R"(
        .text
        .arm
        .global arm_accesses
arm_accesses:
        push    {r4-r9, lr}
        ldr     r1, =target
        ldr     r3, =pair
        ldr     r7, =swapped
        mov     r0, #1
        mov     r4, #7
        mov     r8, #9
        .global arm_str
arm_str:
        str     r0, [r1]
        .global arm_ldr
arm_ldr:
        ldr     r2, [r1]
        .global arm_stm
arm_stm:
        stmia   r3, {r0, r4}
        .global arm_ldm
arm_ldm:
        ldmia   r3, {r5, r6}
        .global arm_swp
arm_swp:
        swp     r9, r8, [r7]
        .global arm_done
arm_done:
        pop     {r4-r9, lr}
        bx      lr
        .ltorg

        .thumb
        .thumb_func
        .global thumb_accesses
thumb_accesses:
        push    {r4-r6, lr}
        ldr     r1, =target
        ldr     r3, =pair
        mov     r0, #2
        mov     r4, #8
        .global thumb_str
thumb_str:
        str     r0, [r1]
        .global thumb_ldr
thumb_ldr:
        ldr     r2, [r1]
        .global thumb_stm
thumb_stm:
        stmia   r3!, {r0, r4}
        .global thumb_sub
thumb_sub:
        sub     r3, #8
        .global thumb_ldm
thumb_ldm:
        ldmia   r3!, {r5, r6}
        .global thumb_done
thumb_done:
        pop     {r4-r6}
        pop     {r0}
        bx      r0
        .ltorg
        .arm
)");

int main() {
  arm_accesses();
  thumb_accesses();
  asm volatile("msr cpsr_c, #0xd3\n1: b 1b");  // the fatal halt
  __builtin_unreachable();
}
