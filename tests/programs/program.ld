/* Layout for the small test programs of the core tests: code in flash,
   data and stack in SRAM, no C library. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}
ENTRY(reset)
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
  stack_top = ORIGIN(RAM) + LENGTH(RAM);
  /* Interrupt handlers of the block programs (drv.h) they do not define. */
  PROVIDE(irq_dma1_s0 = default_handler);
  PROVIDE(irq_dma1_s1 = default_handler);
  PROVIDE(irq_dma1_s2 = default_handler);
  PROVIDE(irq_dma1_s3 = default_handler);
  PROVIDE(irq_dma1_s4 = default_handler);
  PROVIDE(irq_dma1_s5 = default_handler);
  PROVIDE(irq_dma1_s6 = default_handler);
  PROVIDE(irq_adc = default_handler);
  PROVIDE(irq_tim1_brk = default_handler);
  PROVIDE(irq_tim1_up = default_handler);
  PROVIDE(irq_tim1_trg = default_handler);
  PROVIDE(irq_tim1_cc = default_handler);
  PROVIDE(irq_spi1 = default_handler);
  PROVIDE(irq_spi2 = default_handler);
  PROVIDE(irq_usart2 = default_handler);
  PROVIDE(irq_dma1_s7 = default_handler);
  PROVIDE(irq_dma2_s0 = default_handler);
  PROVIDE(irq_dma2_s1 = default_handler);
  PROVIDE(irq_dma2_s2 = default_handler);
  PROVIDE(irq_dma2_s3 = default_handler);
  PROVIDE(irq_dma2_s4 = default_handler);
  PROVIDE(irq_dma2_s5 = default_handler);
  PROVIDE(irq_dma2_s6 = default_handler);
  PROVIDE(irq_dma2_s7 = default_handler);
}
