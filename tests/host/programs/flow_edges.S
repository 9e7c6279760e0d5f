@ The program of the observers' test of the edges of straight runs, for a bare machine with
@ memory at 0 (64 KB), the interrupt acknowledge at kAck and nothing at kNothing (an access
@ there aborts): conditional instructions that hold and fail, conditional branches taken, not
@ taken and to the next instruction, code running on from no symbol into main and from one
@ function into the next, an SWI, an undefined instruction and a data abort in the middle of a
@ run, a store that rewrites the instruction after it, interrupts taken in the middle of a long
@ straight run (the test raises the line), and ARM and Thumb state. It ends at `done`, where
@ the test stops before executing it.
        .syntax unified
        .arm
        .equ kAck, 0x10000
        .equ kNothing, 0x40000

        .text
        .global _start
_start:
        b       reset
        b       undefined_handler
        b       swi_handler
        b       .                       @ prefetch abort
        b       abort_handler
        nop
        b       irq_handler
        b       .                       @ FIQ
reset:
        msr     cpsr_c, #0xd2           @ IRQ mode
        mov     sp, #0x8000
        msr     cpsr_c, #0xd7           @ abort mode
        mov     sp, #0x7000
        msr     cpsr_c, #0xdb           @ undefined mode
        mov     sp, #0x6000
        msr     cpsr_c, #0xd3           @ supervisor mode
        mov     sp, #0x9000
        mov     r4, #0                  @ runs on into main

        .type   main, %function
main:
        bl      conditions
        bl      falls_through
        bl      faults
        bl      rewrites
        bl      interrupted
        ldr     r1, =thumb_part + 1     @ in Thumb state
        mov     lr, pc
        bx      r1
done:
        b       done
        .size   main, . - main
        .ltorg

        .type   conditions, %function
conditions:
        mov     r0, #0
1:      add     r0, r0, #1
        cmp     r0, #3
        addne   r4, r4, #1              @ holds twice, fails once
        moveq   r5, #7
        tst     r0, #1
        beq     2f                      @ a test and its branch, run as a pair
        add     r4, r4, #2
2:      cmp     r0, #2
        beq     3f                      @ to the next instruction
3:      cmp     r0, #3
        bxeq    lr                      @ a conditional change of state's instruction
        b       1b
        .size   conditions, . - conditions

        .type   falls_through, %function
falls_through:
        add     r4, r4, #1              @ runs on into the next function
        .size   falls_through, . - falls_through
        .type   next_function, %function
next_function:
        add     r4, r4, #1
        bx      lr
        .size   next_function, . - next_function

        .type   faults, %function
faults:
        push    {lr}
        add     r4, r4, #1
        swi     #1
        add     r4, r4, #1
        .word   0xe7f000f0              @ undefined
        add     r4, r4, #1
        mov     r0, #kNothing
        ldr     r1, [r0]                @ aborts; the handler points r0 at memory and returns to it
        add     r4, r4, #1
        pop     {pc}
        .size   faults, . - faults

        .type   rewrites, %function
rewrites:
        adr     r0, patched
        ldr     r1, replacement
        mov     r2, #3
        cmp     r2, #0                  @ Z clear: the replacement fails
1:      str     r1, [r0]                @ into the next instruction
patched:
        add     r4, r4, #1              @ runs as replaced, by the store just before
        subs    r2, r2, #1
        bne     1b
        bx      lr
replacement:
        addeq   r4, r4, #16
        .size   rewrites, . - rewrites

        .type   interrupted, %function
interrupted:
        msr     cpsr_c, #0x53           @ IRQ on
        push    {lr}
        .rept   300
        add     r4, r4, #1              @ the test raises the line in the middle of these,
        bl      tick                    @ and at a call's target, not yet executed
        .endr
        msr     cpsr_c, #0xd3
        pop     {pc}
        .size   interrupted, . - interrupted

        .type   tick, %function
tick:
        add     r4, r4, #1
        bx      lr
        .size   tick, . - tick

        .type   swi_handler, %function
swi_handler:
        add     r6, r6, #1
        movs    pc, lr
        .size   swi_handler, . - swi_handler

        .type   undefined_handler, %function
undefined_handler:
        add     r6, r6, #1
        movs    pc, lr
        .size   undefined_handler, . - undefined_handler

        .type   abort_handler, %function
abort_handler:
        mov     r0, #0x9000
        subs    pc, lr, #8              @ the load again
        .size   abort_handler, . - abort_handler

        .type   irq_handler, %function
irq_handler:
        push    {r0, lr}
        mov     r0, #kAck
        str     r0, [r0]                @ the line goes down
        add     r7, r7, #1
        pop     {r0, lr}
        subs    pc, lr, #4
        .size   irq_handler, . - irq_handler

        .thumb
        .type   thumb_part, %function
        .thumb_func
thumb_part:
        push    {lr}
        movs    r0, #3
1:      subs    r0, #1
        beq     2f                      @ Thumb's B<cond>: fails twice, holds once
        adds    r4, #1
        b       1b
2:      bl      thumb_leaf
        pop     {r1}
        bx      r1                      @ back to ARM state
        .size   thumb_part, . - thumb_part

        .type   thumb_leaf, %function
        .thumb_func
thumb_leaf:
        adds    r4, #1
        bx      lr
        .size   thumb_leaf, . - thumb_leaf
