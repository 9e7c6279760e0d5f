@ The S3CEV40's resident boot code: what the board's 2 MB ROM at address 0 holds.
@
@ At reset it turns the watchdog off, masks every interrupt, sets the memory controller up for
@ the board (ROM, segment latch, keypad, 8 MB SDRAM in bank 6), gives every processor mode a
@ stack at the top of SDRAM, fills the RAM handler table with handlers that stop the board, and
@ starts the loaded image at the address the development host left in the entry word, in
@ supervisor mode with IRQ and FIQ disabled.
@
@ Every exception vector and every interrupt source's vector runs the handler whose address is
@ in its slot of the RAM handler table, in the exception's own mode and with every register as
@ the exception left it (lr and spsr included), so that the handler's own return (for IRQ
@ `subs pc, lr, #4`) resumes the interrupted code. Handlers are ARM code: the jump through the
@ slot is a load into the pc, which does not change state.
@
@ Top of SDRAM (addresses of the first byte above each area, growing down):
@   0x0c7fff00  RAM handler table, 34 words: pISR_RESET, pISR_UNDEF, pISR_SWI, pISR_PABORT,
@               pISR_DABORT, reserved, pISR_IRQ, pISR_FIQ, then source b at 0x0c7fff20 + 4 b
@   0x0c7ffefc  entry word: where the image starts (written by the host's loader; 0 = none)
@   0x0c7ffef0  undefined-instruction stack   752 bytes
@   0x0c7ffc00  abort stack                     1 KB
@   0x0c7ff800  FIQ stack                       2 KB
@   0x0c7ff000  IRQ stack                       8 KB
@   0x0c7fd000  system/user stack              16 KB
@   0x0c7f9000  supervisor stack: the image's main stack, with the rest of SDRAM below it
@               (some 5 MB down to the end of the pictures at 0x0c2b0000)
@ pISR_RESET holds 0 (a jump through it restarts this code) and the reserved word 0.

        .syntax unified
        .arm

@ Call-frame information for a debugger (the ELF's .debug_frame; gdb gets the ELF from the gdb
@ stub). Every frame of this code is outermost as the information can say it: the reset code has
@ no caller, and the frame an exception entry interrupted has its stack pointer, link register
@ and CPSR in the banked registers of its mode, which call-frame information cannot name
@ (ev40/host/gdb/ev40.py unwinds through it). So the return address is undefined throughout.
        .cfi_sections .debug_frame

        .equ    WTCON,      0x01d30000
        .equ    INTMSK,     0x01e0000c
        .equ    MEMCTL,     0x01c80000      @ BWSCON, then BANKCON0..7, REFRESH, BANKSIZE, MRSRB6/7

        .equ    TABLE,      0x0c7fff00
        .equ    TABLE_END,  0x0c800000      @ slot addresses are reached from here
        .equ    ENTRY_WORD, 0x0c7ffefc
        .equ    SLOTS,      34

        .equ    USR, 0x10
        .equ    FIQ, 0x11
        .equ    IRQ, 0x12
        .equ    SVC, 0x13
        .equ    ABT, 0x17
        .equ    UND, 0x1b
        .equ    SYS, 0x1f
        .equ    NOINT, 0xc0                 @ I and F

        .equ    UND_STACK, 0x0c7ffef0
        .equ    ABT_STACK, 0x0c7ffc00
        .equ    FIQ_STACK, 0x0c7ff800
        .equ    IRQ_STACK, 0x0c7ff000
        .equ    SYS_STACK, 0x0c7fd000
        .equ    SVC_STACK, 0x0c7f9000

        .text
        .global boot_vectors
boot_vectors:
        .cfi_startproc
        .cfi_undefined lr

@ --- The exception vectors -------------------------------------------------------------------
        .org    0x00
        b       reset
        .org    0x04
        b       enter_undef
        .org    0x08
        b       enter_swi
        .org    0x0c
        b       enter_pabort
        .org    0x10
        b       enter_dabort
        .org    0x14
        b       enter_reserved
        .org    0x18                        @ non-vectored IRQ; in vectored mode the interrupt
        b       enter_irq                   @ controller answers this fetch with a branch below
        .org    0x1c
        b       enter_fiq

@ --- The vectors of the interrupt sources (vectored mode), one word each ----------------------
@ Four groups of six sources, 0x20 bytes apart, then the RTC alarm and the ADC. The words in the
@ gaps are never branched to; they stop the board if the controller ever did.

        .macro  SOURCE_VECTOR address, bit
        .org    \address
        b       enter_source_\bit
        .endm

        .macro  GAP address
        .org    \address
        b       unexpected_vector
        .endm

        SOURCE_VECTOR 0x20, 25      @ EINT0
        SOURCE_VECTOR 0x24, 24      @ EINT1
        SOURCE_VECTOR 0x28, 23      @ EINT2
        SOURCE_VECTOR 0x2c, 22      @ EINT3
        SOURCE_VECTOR 0x30, 21      @ EINT4/5/6/7
        SOURCE_VECTOR 0x34, 20      @ TICK
        GAP           0x38
        GAP           0x3c
        SOURCE_VECTOR 0x40, 19      @ ZDMA0
        SOURCE_VECTOR 0x44, 18      @ ZDMA1
        SOURCE_VECTOR 0x48, 17      @ BDMA0
        SOURCE_VECTOR 0x4c, 16      @ BDMA1
        SOURCE_VECTOR 0x50, 15      @ WDT
        SOURCE_VECTOR 0x54, 14      @ UERR0/1
        GAP           0x58
        GAP           0x5c
        SOURCE_VECTOR 0x60, 13      @ TIMER0
        SOURCE_VECTOR 0x64, 12      @ TIMER1
        SOURCE_VECTOR 0x68, 11      @ TIMER2
        SOURCE_VECTOR 0x6c, 10      @ TIMER3
        SOURCE_VECTOR 0x70, 9       @ TIMER4
        SOURCE_VECTOR 0x74, 8       @ TIMER5
        GAP           0x78
        GAP           0x7c
        SOURCE_VECTOR 0x80, 7       @ URXD0
        SOURCE_VECTOR 0x84, 6       @ URXD1
        SOURCE_VECTOR 0x88, 5       @ IIC
        SOURCE_VECTOR 0x8c, 4       @ SIO
        SOURCE_VECTOR 0x90, 3       @ UTXD0
        SOURCE_VECTOR 0x94, 2       @ UTXD1
        GAP           0x98
        GAP           0x9c
        SOURCE_VECTOR 0xa0, 1       @ RTC alarm
        GAP           0xa4
        GAP           0xa8
        GAP           0xac
        GAP           0xb0
        GAP           0xb4
        GAP           0xb8
        GAP           0xbc
        SOURCE_VECTOR 0xc0, 0       @ ADC

@ --- Entries: run the handler in a slot ------------------------------------------------------
@ Makes room for the handler's address above r0 on the current mode's stack, fetches it from the
@ slot (no literal: the slot is an offset below TABLE_END), and pops r0 and the pc together: the
@ handler starts with every register, sp included, as the exception left them.

        .macro  RUN_SLOT slot
        sub     sp, sp, #4
        stmfd   sp!, {r0}
        mov     r0, #TABLE_END
        ldr     r0, [r0, #-(TABLE_END - TABLE - 4 * \slot)]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .endm

enter_undef:    RUN_SLOT 1
enter_swi:      RUN_SLOT 2
enter_pabort:   RUN_SLOT 3
enter_dabort:   RUN_SLOT 4
enter_irq:      RUN_SLOT 6
enter_fiq:      RUN_SLOT 7

        .irp    bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
enter_source_\bit: RUN_SLOT (8 + \bit)
        .endr

@ The reserved vector is never taken by an ARMv4T core; a vector word in a gap is only reached
@ if the interrupt controller hands out a wrong branch. Either stops the board where it is.
enter_reserved:
unexpected_vector:
        msr     cpsr_c, #(NOINT | SVC)
        b       .
        .cfi_endproc

@ --- Reset -------------------------------------------------------------------------------------
        .type   reset, %function
reset:
        .cfi_startproc
        .cfi_undefined lr
        @ The watchdog runs after reset, with its reset enabled: stop it first.
        ldr     r0, =WTCON
        mov     r1, #0
        str     r1, [r0]

        @ Nothing reaches the core until the image unmasks it (the reset state, made sure of
        @ for a restart through pISR_RESET).
        ldr     r0, =INTMSK
        ldr     r1, =0x07ffffff
        str     r1, [r0]

        @ The memory controller: 13 words from BWSCON.
        ldr     r0, =MEMCTL
        ldr     r1, =memory_setup
        ldmia   r1!, {r2-r8}
        stmia   r0!, {r2-r8}
        ldmia   r1, {r2-r7}
        stmia   r0, {r2-r7}

        @ One stack per mode, each entered with IRQ and FIQ disabled.
        msr     cpsr_c, #(NOINT | UND)
        ldr     sp, =UND_STACK
        msr     cpsr_c, #(NOINT | ABT)
        ldr     sp, =ABT_STACK
        msr     cpsr_c, #(NOINT | FIQ)
        ldr     sp, =FIQ_STACK
        msr     cpsr_c, #(NOINT | IRQ)
        ldr     sp, =IRQ_STACK
        msr     cpsr_c, #(NOINT | SYS)
        ldr     sp, =SYS_STACK
        msr     cpsr_c, #(NOINT | SVC)
        ldr     sp, =SVC_STACK

        @ The handler table: pISR_RESET and the reserved word 0, every other slot its own stop.
        ldr     r0, =TABLE
        ldr     r1, =initial_table
        mov     r2, #(SLOTS / 8)
fill_slots:
        ldmia   r1!, {r3-r10}
        stmia   r0!, {r3-r10}
        subs    r2, r2, #1
        bne     fill_slots
        ldmia   r1, {r3-r4}                 @ the last two
        stmia   r0, {r3-r4}

        @ Start the image: supervisor mode, IRQ and FIQ disabled, r0..r11 cleared, r12 the
        @ entry, lr at a stop in case main returns. No image (entry word 0): stop here.
        ldr     r0, =ENTRY_WORD
        ldr     r12, [r0]
        cmp     r12, #0
        beq     no_image
        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
        mov     r8, #0
        mov     r9, #0
        mov     r10, #0
        mov     r11, #0
        adr     lr, image_returned
        bx      r12

no_image:
image_returned:
        msr     cpsr_c, #(NOINT | SVC)
        b       .
        .cfi_endproc
        .size   reset, . - reset

@ BWSCON: banks 1 (segment latch) and 3 (keypad) 8 bits wide, banks 2, 4, 5 and 7 16 bits,
@   bank 6 (SDRAM) 16 bits; bank 0's width and the endianness are pins (16-bit, little-endian).
@ BANKCON0: boot flash, Tacc 6 clocks (94 ns at 64 MHz). BANKCON1, BANKCON3: the latch and the
@   keypad buffer, Tacc 4 clocks. BANKCON2, 4, 5: nothing fitted, the reset value (14 clocks).
@ BANKCON6: SDRAM (MT 11), Trcd 2 clocks, 8 column address bits (a 4M x 16 part); BANKCON7 alike.
@ REFRESH: enabled, CBR, Trp/Trc as at reset, count 1925: a refresh every 124 MCLK cycles,
@   15.5 us at the 8 MHz crystal (the 4096 rows in 64 ms) and more often once the PLL runs.
@ BANKSIZE: BK76MAP 110, 8 MB. MRSRB6/7: CAS latency 2, sequential bursts of length 1.
        .align  2
memory_setup:
        .word   0x11110100                  @ BWSCON
        .word   0x00000400                  @ BANKCON0
        .word   0x00000300                  @ BANKCON1
        .word   0x00000700                  @ BANKCON2
        .word   0x00000300                  @ BANKCON3
        .word   0x00000700                  @ BANKCON4
        .word   0x00000700                  @ BANKCON5
        .word   0x00018000                  @ BANKCON6
        .word   0x00018000                  @ BANKCON7
        .word   0x00ac0785                  @ REFRESH
        .word   0x00000006                  @ BANKSIZE
        .word   0x00000020                  @ MRSRB6
        .word   0x00000020                  @ MRSRB7

@ The handler table as reset leaves it.
        .align  2
initial_table:
        .word   0                           @ pISR_RESET
        .irp    slot, 1,2,3,4
        .word   default_handlers + 8 * \slot
        .endr
        .word   0                           @ reserved
        .irp    slot, 6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33
        .word   default_handlers + 8 * \slot
        .endr

        .ltorg

@ --- Default handlers ------------------------------------------------------------------------
@ One per slot, 8 bytes each in slot order, so that the pc of a stopped board names the slot:
@ each disables IRQ and FIQ in its exception's mode and loops, every register kept for a look.
@ Slots 0 (pISR_RESET) and 5 (reserved) never hold theirs; they are here to keep the order.

        .macro  STOP mode
        msr     cpsr_c, #(NOINT | \mode)
        b       .
        .endm

        .align  3
        .global boot_default_handlers
        .type   boot_default_handlers, %function
boot_default_handlers:
default_handlers:
        .cfi_startproc
        .cfi_undefined lr
        STOP    SVC     @ 0  pISR_RESET (unused)
        STOP    UND     @ 1  pISR_UNDEF
        STOP    SVC     @ 2  pISR_SWI
        STOP    ABT     @ 3  pISR_PABORT
        STOP    ABT     @ 4  pISR_DABORT
        STOP    SVC     @ 5  reserved (unused)
        STOP    IRQ     @ 6  pISR_IRQ
        STOP    FIQ     @ 7  pISR_FIQ
        .rept   26
        STOP    IRQ     @ 8 + b: the slot of source b
        .endr
        .cfi_endproc
        .size   boot_default_handlers, . - boot_default_handlers
        .global boot_end
boot_end:
