/* The benchmark image: one block of RAM at 0x0c000000, the entry stub first, the stack at the
   top of the block. The runners zero-fill RAM, so .bss needs no clearing. */
ENTRY(_start)

MEMORY
{
  RAM (rwx) : ORIGIN = 0x0c000000, LENGTH = 8M
}

SECTIONS
{
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  } > RAM
  .rodata : { *(.rodata .rodata.*) } > RAM
  /* Data apart from the code, so that no store lands in a page of code. */
  .data ALIGN(0x10000) : { *(.data .data.*) } > RAM
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } > RAM
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM

  __image_base = ORIGIN(RAM);
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);

  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}

ASSERT(SIZEOF(.init_array) == 0, "the benchmark image must have no global constructors")
