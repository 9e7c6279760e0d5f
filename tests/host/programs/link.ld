/* The test programs: loaded at 0x0c100000 like the firmware, started at main. */
ENTRY(main)
SECTIONS
{
  . = 0x0c100000;
  .text : { *(.text.startup .text.startup.*) *(.text .text.*) *(.glue_7 .glue_7t .v4_bx) }
  .rodata : ALIGN(4) { *(.rodata .rodata.*) }
  .data : ALIGN(4) { *(.data .data.*) }
  .bss (NOLOAD) : ALIGN(4) { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*) }
}
