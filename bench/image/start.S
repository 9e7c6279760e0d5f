@ Entry of the benchmark image: a stack at the top of RAM, the work, and then the end marker
@ the runners stop at. r0 (the number of frames) comes from the runner and goes through to
@ bench_main unchanged; its result (the checksum) is left in r0.
        .section .text.start, "ax"
        .arm
        .global _start
_start:
        ldr     sp, =__stack_top
        bl      bench_main
        .global bench_done
bench_done:
        b       bench_done
        .ltorg
