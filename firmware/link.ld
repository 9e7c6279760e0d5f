/* The scale firmware image: loaded into SDRAM at 0x0c100000 by the development host, which also
   zero-fills .bss; it starts at main. The stacks and the handler table live at the top of SDRAM,
   set up by the board's boot code. The image must end below the first picture at 0x0c210000. */

ENTRY(main)

IMAGE_BASE  = 0x0c100000;
IMAGE_LIMIT = 0x0c210000;

SECTIONS
{
  . = IMAGE_BASE;
  __image_start = .;

  .text : {
    KEEP(*(.text.main))  /* main first, at the load address: its own section at every -O level */
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }

  .rodata : ALIGN(4) {
    *(.rodata .rodata.*)
  }

  /* Must stay empty: the build fails if anything lands in them (no global constructors). */
  .preinit_array : { KEEP(*(.preinit_array)) }
  .init_array : { KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) }
  .ctors : { KEEP(*(.ctors)) KEEP(*(SORT(.ctors.*))) }

  .data : ALIGN(4) {
    *(.data .data.*)
  }

  .bss (NOLOAD) : ALIGN(4) {
    __bss_start__ = .;
    __lcd_buffer_start = .;
    *(.bss.lcd_buffer)
    __lcd_buffer_end = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  }

  __image_end = .;
  ASSERT(__image_end <= IMAGE_LIMIT, "the firmware image reaches the pictures at 0x0c210000")
  /* The LCD controller's bank field (address bits 27..22) is shared by the frame buffer's start
     and end: the buffer must not cross a 4 MB boundary. */
  ASSERT(__lcd_buffer_start % 4 == 0 && __lcd_buffer_start >> 22 == (__lcd_buffer_end - 1) >> 22,
         "lcd_buffer is not aligned to 4 or crosses a 4 MB boundary")

  /* No exceptions, no unwinding. */
  /DISCARD/ : { *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*) *(.fini_array*) *(.dtors*) }
}
