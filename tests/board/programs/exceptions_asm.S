@ An SWI, an undefined instruction and a data abort, each taken with every register holding a
@ pattern, and the state found after the handler's own return compared with what it was.
@ Each try_* returns a mask of what differs: bit n register rn (13 sp, 14 lr), bit 15 the CPSR.

        .syntax unified
        .arm

        .equ    FLAGS, 0xa0000000               @ N and C set, Z and V clear

        .data
        .align  2
        .global patterns
patterns:                                       @ r0..r12 and lr; r1 is an address with nothing
        .word   0x01234567, 0x0a000000, 0x89abcdef, 0x3c3c3c3c   @ behind it (bank 5)
        .word   0x44444444, 0x55aa55aa, 0x66666666, 0x77777777
        .word   0x88888888, 0x99999999, 0xaaaaaaaa, 0xbbbbbbbb
        .word   0xcccccccc, 0xe1e1e1e1
        .global saved_sp
saved_sp:       .word   0
        .global expected_cpsr
expected_cpsr:  .word   0

        .text

@ Saves the caller's registers and sp, notes the CPSR that must come back (the current mode
@ and masks with the flag pattern) and loads every register with its pattern.
        .macro  LOAD_PATTERNS
        stmfd   sp!, {r4-r11, lr}
        ldr     r0, =saved_sp
        str     sp, [r0]
        mrs     r1, cpsr
        bic     r1, r1, #0xf0000000
        orr     r1, r1, #FLAGS
        ldr     r0, =expected_cpsr
        str     r1, [r0]
        ldr     lr, =patterns
        ldmia   lr, {r0-r12, lr}
        msr     cpsr_f, #FLAGS
        .endm

@ Right after the exception's return: every register onto the stack, then compared.
        .macro  CHECK_PATTERNS expected_lr
        stmfd   sp!, {r0-r12, lr}
        mrs     r4, cpsr
        ldr     r1, =\expected_lr
        bl      compare_saved
        .endm

        .global try_swi, swi_point
try_swi:
        LOAD_PATTERNS
swi_point:
        swi     0x5a5a5a
        CHECK_PATTERNS swi_point + 4            @ the SWI's entry writes lr_svc: the return
        b       finish

        .global try_undef, undef_point
try_undef:
        LOAD_PATTERNS
undef_point:
        .word   0xe7f000f0                      @ permanently undefined
        CHECK_PATTERNS 0xe1e1e1e1
        b       finish

        .global try_dabort, dabort_point
try_dabort:
        LOAD_PATTERNS
dabort_point:
        ldr     r2, [r1]                        @ r1: nothing mapped there
        CHECK_PATTERNS 0xe1e1e1e1
        b       finish

@ sp points at the 14 saved registers, r1 holds the lr expected, r4 the CPSR found. Returns
@ the mask in r0 and drops the saved registers.
compare_saved:
        ldr     r6, =patterns
        mov     r0, #0
        mov     r7, #0
1:      ldr     r8, [sp, r7, lsl #2]
        ldr     r9, [r6, r7, lsl #2]
        cmp     r7, #13
        moveq   r9, r1                          @ lr: the one expected
        addeq   r10, r7, #1                     @ and its bit is 14
        movne   r10, r7
        cmp     r8, r9
        movne   r11, #1
        orrne   r0, r0, r11, lsl r10
        add     r7, r7, #1
        cmp     r7, #14
        blo     1b
        ldr     r6, =expected_cpsr
        ldr     r6, [r6]
        cmp     r4, r6
        orrne   r0, r0, #(1 << 15)
        add     sp, sp, #56
        bx      lr

@ The caller's sp back (bit 13 where it had moved), its registers, the mask in r0.
finish:
        ldr     r1, =saved_sp
        ldr     r1, [r1]
        cmp     sp, r1
        orrne   r0, r0, #(1 << 13)
        mov     sp, r1
        ldmfd   sp!, {r4-r11, pc}

@ The handlers: each saves what the exception left, has on_exception check it, and returns
@ the usual way for its exception.
        .macro  HANDLER kind
        stmfd   sp!, {r0-r12, lr}
        mov     r0, #\kind
        mov     r1, sp
        mrs     r2, spsr
        mrs     r3, cpsr
        bl      on_exception
        ldmfd   sp!, {r0-r12, lr}
        .endm

        .global swi_handler, undef_handler, dabort_handler
swi_handler:
        HANDLER 0
        movs    pc, lr
undef_handler:
        HANDLER 1
        movs    pc, lr
dabort_handler:
        HANDLER 2
        subs    pc, lr, #4                      @ on to the instruction after the load
