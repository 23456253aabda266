/* Merges the per-function and per-object sections of a module's compiled
   sources into the sections a module file carries ("ld -r -T"). Relocations
   are kept, so calls between functions of the module stay visible to the
   module build tool. */
SECTIONS {
  .text 0 : { *(.text .text.*) }
  .init.text 0 : { *(.init.text) }
  .exit.text 0 : { *(.exit.text) }
  __mcount_loc 0 : { *(__mcount_loc) }
  .rodata.str1.8 0 : { *(.rodata.str1.8 .rodata.*.str1.8) }
  .rodata.str1.1 0 : { *(.rodata.str1.1 .rodata.*.str1.1) }
  .smp_locks 0 : { *(.smp_locks) }
  .rodata 0 : { *(.rodata .rodata.*) }
  __param 0 : { *(__param) }
  __jump_table 0 : { *(__jump_table) }
  __patchable_function_entries 0 : { *(__patchable_function_entries) }
  .data..read_mostly 0 : { *(.data..read_mostly) }
  .data 0 : { *(.data .data.*) }
  .exit.data 0 : { *(.exit.data) }
  .init.data 0 : { *(.init.data) }
  __dyndbg 0 : { *(__dyndbg) }
  .bss 0 : { *(.bss .bss.*) }
}
