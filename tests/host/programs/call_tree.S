@ The program of the profile's cycle test: a known call tree, in ARM and Thumb state, and one
@ interrupt, for a bare machine with memory at 0 and no wait states, where every instruction's
@ cycles follow from the ARM7TDMI's timing alone. The IRQ line is up from the start;
@ wait_for_irq opens IRQs for one instruction and the handler lowers the line by a store to
@ kAck. The figures beside each instruction are its cycles (S, N and I cycles being one each).
@ The run ends at `done`, main's last instruction, where the test stops before executing it.
        .syntax unified
        .arm
        .equ kAck, 0x10000

        .text
        .global _start
_start:
        b       reset                   @ 3
        b       .                       @ undefined instruction
        b       .                       @ SWI
        b       .                       @ prefetch abort
        b       .                       @ data abort
        nop
        b       irq_handler             @ 3 (after the entry's 3)
        b       .                       @ FIQ
reset:
        msr     cpsr_c, #0xd2           @ 1  IRQ mode, IRQ and FIQ off
        mov     sp, #0x8000             @ 1
        msr     cpsr_c, #0xd3           @ 1  supervisor mode
        mov     sp, #0x9000             @ 1
        bl      main                    @ 3

        .type   main, %function
main:
        mov     r0, #0                  @ 1
        bl      leaf                    @ 3
        bl      middle                  @ 3
        bl      wait_for_irq            @ 3
        bl      middle                  @ 3
        adr     r1, thumb_outer         @ 1
        add     r1, r1, #1              @ 1  in Thumb state
        mov     lr, pc                  @ 1  the return: after the bx
        bx      r1                      @ 3
done:
        b       done
        .size   main, . - main

        .type   middle, %function
middle:
        push    {r4, lr}                @ 3
        bl      leaf                    @ 3
        bl      leaf                    @ 3
        pop     {r4, pc}                @ 6
        .size   middle, . - middle

        .type   leaf, %function
leaf:
        add     r0, r0, #1              @ 1
        bx      lr                      @ 3
        .size   leaf, . - leaf

        .type   wait_for_irq, %function
wait_for_irq:
        msr     cpsr_c, #0x13           @ 1  IRQ on: taken before the next instruction
        msr     cpsr_c, #0xd3           @ 1  off again
        bx      lr                      @ 3
        .size   wait_for_irq, . - wait_for_irq

        .type   irq_handler, %function
irq_handler:
        push    {r0, lr}                @ 3
        ldr     r0, [sp]                @ 3
        mov     r0, #kAck               @ 1
        str     r0, [r0]                @ 2  the line goes down
        bl      leaf                    @ 3
        pop     {r0, lr}                @ 4
        subs    pc, lr, #4              @ 3
        .size   irq_handler, . - irq_handler

        .thumb
        .type   thumb_outer, %function
        .thumb_func
thumb_outer:
        push    {lr}                    @ 2
        bl      thumb_leaf              @ 1 + 3 (the pair)
        pop     {r1}                    @ 3
        bx      r1                      @ 3  back to ARM state
        .size   thumb_outer, . - thumb_outer

        .type   thumb_leaf, %function
        .thumb_func
thumb_leaf:
        adds    r0, r0, #1              @ 1
        bx      lr                      @ 3
        .size   thumb_leaf, . - thumb_leaf
