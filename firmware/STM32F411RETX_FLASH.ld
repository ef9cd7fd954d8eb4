/*
 * Memory layout of the Tarnwick image on the STM32F411RE:
 * 512 KiB of flash at 0x08000000, 128 KiB of SRAM at 0x20000000.
 *
 * Flash, in this order: vector table, code, constant data, unwinding tables,
 * initialiser/finaliser arrays, then the initial image of .data (_sidata).
 * RAM, in this order: .data, .bss, then a reservation of heap and stack room.
 * The heap grows upward from _end, the main stack downward from _estack.
 */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 128K
}

/* Initial main stack pointer: one past the last RAM byte, 8-byte aligned. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

/* Least heap room that must fit, and the stack room kept free of the heap. */
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;

SECTIONS
{
  /* The vector table: first byte of flash. */
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  .ARM.extab :
  {
    . = ALIGN(4);
    *(.ARM.extab* .gnu.linkonce.armextab.*)
    . = ALIGN(4);
  } >FLASH

  .ARM :
  {
    . = ALIGN(4);
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
    . = ALIGN(4);
  } >FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    . = ALIGN(4);
  } >FLASH

  .init_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
    . = ALIGN(4);
  } >FLASH

  .fini_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
    . = ALIGN(4);
  } >FLASH

  /* Initialised data: runs at 0x20000000, its image follows the arrays in
     flash. Both bounds are word aligned: the start-up copies whole words. */
  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  /* Zero-initialised data, starting 8-byte aligned for its 64-bit
     variables; cleared word by word by the start-up. */
  .bss (NOLOAD) : ALIGN(8)
  {
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Room that must stay free behind the static data: the least heap and the
     stack reserve. Occupies no flash and is never initialised; an image
     whose static data leave less than this does not fit RAM and fails to
     link. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    _end = .;
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  ASSERT(_end + _Min_Heap_Size + _Min_Stack_Size <= _estack,
         "static data leave less than _Min_Heap_Size + _Min_Stack_Size bytes of RAM")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
