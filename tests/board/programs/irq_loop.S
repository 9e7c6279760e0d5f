@ The code the timer interrupts: a loop that holds a pattern in every register and checks all
@ of them, and the flags, at each turn, until the handler raises the done flag. Returns the
@ mask of what it found changed: bit n register rn (13 sp, 14 lr), 15 the flags, 12 r12 (the
@ loop's scratch, checked between the load of its constant and the test of it).

        .syntax unified
        .arm

        .equ    FLAGS, 0xa0000000               @ N and C set, Z and V clear
        .equ    DONE_FLAG, 0x0c600000           @ free SDRAM, reachable as an immediate
        .equ    LOOP_SP, 0x0c700000             @ a stack pointer the loop can test

        .bss
        .align  2
loop_saved_sp:  .word   0

        .text
        .global irq_loop, irq_loop_start, irq_loop_end
irq_loop:
        stmfd   sp!, {r4-r11, lr}
        ldr     r0, =loop_saved_sp
        str     sp, [r0]
        mov     r0, #0x00000011
        mov     r1, #0x00002200
        mov     r2, #0x00330000
        mov     r3, #0x44000000
        mov     r4, #0x00000055
        mov     r5, #0x00006600
        mov     r6, #0x00770000
        mov     r7, #0x88000000
        mov     r8, #0x00000099
        mov     r9, #0x0000aa00
        mov     r10, #0x00bb0000
        mov     r11, #0xcc000000
        mov     sp, #LOOP_SP
        mov     lr, #0x0000ee00
irq_loop_start:
        msr     cpsr_f, #FLAGS
        bpl     bad_flags
        beq     bad_flags
        bcc     bad_flags
        bvs     bad_flags
        teq     r0, #0x00000011
        bne     bad
        teq     r1, #0x00002200
        bne     bad
        teq     r2, #0x00330000
        bne     bad
        teq     r3, #0x44000000
        bne     bad
        teq     r4, #0x00000055
        bne     bad
        teq     r5, #0x00006600
        bne     bad
        teq     r6, #0x00770000
        bne     bad
        teq     r7, #0x88000000
        bne     bad
        teq     r8, #0x00000099
        bne     bad
        teq     r9, #0x0000aa00
        bne     bad
        teq     r10, #0x00bb0000
        bne     bad
        teq     r11, #0xcc000000
        bne     bad
        teq     sp, #LOOP_SP
        bne     bad
        teq     lr, #0x0000ee00
        bne     bad
        mov     r12, #DONE_FLAG
        teq     r12, #DONE_FLAG
        bne     bad_r12
        ldr     r12, [r12]
        teq     r12, #0
        beq     irq_loop_start
irq_loop_end:
        mov     r12, #0
        b       compare
bad_flags:
        mov     r12, #(1 << 15)
        b       compare
bad_r12:
        mov     r12, #(1 << 12)
        b       compare
bad:
        mov     r12, #0
compare:
        teq     r0, #0x00000011
        orrne   r12, r12, #(1 << 0)
        teq     r1, #0x00002200
        orrne   r12, r12, #(1 << 1)
        teq     r2, #0x00330000
        orrne   r12, r12, #(1 << 2)
        teq     r3, #0x44000000
        orrne   r12, r12, #(1 << 3)
        teq     r4, #0x00000055
        orrne   r12, r12, #(1 << 4)
        teq     r5, #0x00006600
        orrne   r12, r12, #(1 << 5)
        teq     r6, #0x00770000
        orrne   r12, r12, #(1 << 6)
        teq     r7, #0x88000000
        orrne   r12, r12, #(1 << 7)
        teq     r8, #0x00000099
        orrne   r12, r12, #(1 << 8)
        teq     r9, #0x0000aa00
        orrne   r12, r12, #(1 << 9)
        teq     r10, #0x00bb0000
        orrne   r12, r12, #(1 << 10)
        teq     r11, #0xcc000000
        orrne   r12, r12, #(1 << 11)
        teq     sp, #LOOP_SP
        orrne   r12, r12, #(1 << 13)
        teq     lr, #0x0000ee00
        orrne   r12, r12, #(1 << 14)
        ldr     r0, =loop_saved_sp
        ldr     sp, [r0]
        mov     r0, r12
        ldmfd   sp!, {r4-r11, pc}

@ The handler's first instructions: note where the interrupt came (lr - 4), then the GCC
@ interrupt handler, entered with every register as the exception left them.
        .global timer0_entry
timer0_entry:
        stmfd   sp!, {r0, r1}
        sub     r0, lr, #4
        ldr     r1, =interrupted_at
        str     r0, [r1]
        ldmfd   sp!, {r0, r1}
        b       timer0_isr
