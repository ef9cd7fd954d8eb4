// Reset entry, default handler and vector table of the STM32F411RE.
//
// At reset the core reads word 0 of the table (initial main stack pointer)
// and word 1 (reset entry) through the boot alias of main flash at address 0;
// the table lies at 0x08000000 and VTOR is never moved. The table layout is
// the Cortex-M4 exception model (words 0-15) followed by the 86 device
// interrupt lines of the F411 (RM0383 10.2, table 37), word 16 + IRQ number.
// Every handler address carries bit 0 set (Thumb state), which the toolchain
// supplies for Thumb functions.
//
// Every named entry except Reset_Handler is a weak alias of Default_Handler:
// a unit that defines a function of that name takes the entry over.

#include <stdint.h>

extern "C" {

// Layout symbols from the linker script: only their addresses matter.
extern uint32_t _estack;
extern uint32_t _sidata;
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;

[[noreturn]] void Reset_Handler(void) noexcept;
void Default_Handler(void) noexcept;

#define TARNWICK_WEAK_DEFAULT noexcept __attribute__((weak, alias("Default_Handler")))

void NMI_Handler(void) TARNWICK_WEAK_DEFAULT;
void HardFault_Handler(void) TARNWICK_WEAK_DEFAULT;
void MemManage_Handler(void) TARNWICK_WEAK_DEFAULT;
void BusFault_Handler(void) TARNWICK_WEAK_DEFAULT;
void UsageFault_Handler(void) TARNWICK_WEAK_DEFAULT;
void SVC_Handler(void) TARNWICK_WEAK_DEFAULT;
void DebugMon_Handler(void) TARNWICK_WEAK_DEFAULT;
void PendSV_Handler(void) TARNWICK_WEAK_DEFAULT;
void SysTick_Handler(void) TARNWICK_WEAK_DEFAULT;

void WWDG_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void PVD_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TAMP_STAMP_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void RTC_WKUP_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void FLASH_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void RCC_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI0_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI1_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI3_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI4_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream0_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream1_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream3_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream4_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream5_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream6_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void ADC_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI9_5_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM1_BRK_TIM9_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM1_UP_TIM10_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM1_TRG_COM_TIM11_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM1_CC_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM3_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM4_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C1_EV_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C1_ER_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C2_EV_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C2_ER_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SPI1_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SPI2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void USART1_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void USART2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void EXTI15_10_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void RTC_Alarm_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void OTG_FS_WKUP_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA1_Stream7_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SDIO_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void TIM5_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SPI3_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream0_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream1_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream2_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream3_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream4_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void OTG_FS_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream5_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream6_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void DMA2_Stream7_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void USART6_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C3_EV_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void I2C3_ER_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void FPU_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SPI4_IRQHandler(void) TARNWICK_WEAK_DEFAULT;
void SPI5_IRQHandler(void) TARNWICK_WEAK_DEFAULT;

// Reset sequence. Written as one instruction sequence because its first step
// moves the stack pointer, which no compiled function body may do under its
// own feet, and because .data and .bss are not yet valid while it runs:
//   1. reload the main stack pointer from _estack;
//   2. no clock, flash or power set-up: the core stays on the 16 MHz HSI;
//   3. copy .data word by word from its image at _sidata, the bound tested
//      before every transfer (CopyDataInit / LoopCopyDataInit);
//   4. zero .bss word by word, the bound tested before every store
//      (FillZerobss / LoopFillZerobss);
//   5. run the C/C++ initialisers (__libc_init_array, from the C library);
//   6. call main;
//   7. should main return, spin at LoopForever.
// All four section bounds are word aligned by the linker script.
__attribute__((weak, naked, noinline)) void Reset_Handler(void) noexcept {
  __asm volatile(
      "  ldr   r0, =_estack\n"
      "  mov   sp, r0\n"
      "  ldr   r0, =_sdata\n"
      "  ldr   r1, =_edata\n"
      "  ldr   r2, =_sidata\n"
      "  movs  r3, #0\n"
      "  b     LoopCopyDataInit\n"
      "CopyDataInit:\n"
      "  ldr   r4, [r2, r3]\n"
      "  str   r4, [r0, r3]\n"
      "  adds  r3, r3, #4\n"
      "LoopCopyDataInit:\n"
      "  adds  r4, r0, r3\n"
      "  cmp   r4, r1\n"
      "  bcc   CopyDataInit\n"
      "  ldr   r2, =_sbss\n"
      "  ldr   r4, =_ebss\n"
      "  movs  r3, #0\n"
      "  b     LoopFillZerobss\n"
      "FillZerobss:\n"
      "  str   r3, [r2]\n"
      "  adds  r2, r2, #4\n"
      "LoopFillZerobss:\n"
      "  cmp   r2, r4\n"
      "  bcc   FillZerobss\n"
      "  bl    __libc_init_array\n"
      "  bl    main\n"
      "LoopForever:\n"
      "  b     LoopForever\n"
      "  .ltorg\n");
}

// Catch-all for every exception and interrupt without a handler of its own:
// a single branch to itself. It touches nothing, so the core stays in the
// exception and everything of the same or lower priority stays blocked until
// the next reset.
__attribute__((naked, noinline)) void Default_Handler(void) noexcept {
  __asm volatile(
      "Infinite_Loop:\n"
      "  b     Infinite_Loop\n");
}

// Linking without the toolchain's start files leaves __libc_init_array
// calling these two; the image has nothing to run there.
void _init(void) {}
void _fini(void) {}

}  // extern "C"

namespace {

using Vector = void (*)(void);

constexpr unsigned kVectorWords = 16U + 86U;

}  // namespace

// The table itself: 102 words, 0x198 bytes. Reserved words hold 0.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[kVectorWords] = {
    reinterpret_cast<Vector>(&_estack),  // 0x000  initial main stack pointer
    Reset_Handler,                       // 0x004  Reset
    NMI_Handler,                         // 0x008  NMI
    HardFault_Handler,                   // 0x00C  HardFault
    MemManage_Handler,                   // 0x010  MemManage
    BusFault_Handler,                    // 0x014  BusFault
    UsageFault_Handler,                  // 0x018  UsageFault
    nullptr,                             // 0x01C  reserved
    nullptr,                             // 0x020  reserved
    nullptr,                             // 0x024  reserved
    nullptr,                             // 0x028  reserved
    SVC_Handler,                         // 0x02C  SVCall
    DebugMon_Handler,                    // 0x030  DebugMonitor
    nullptr,                             // 0x034  reserved
    PendSV_Handler,                      // 0x038  PendSV
    SysTick_Handler,                     // 0x03C  SysTick
    WWDG_IRQHandler,                     // 0x040  IRQ 0
    PVD_IRQHandler,                      // 0x044  IRQ 1
    TAMP_STAMP_IRQHandler,               // 0x048  IRQ 2
    RTC_WKUP_IRQHandler,                 // 0x04C  IRQ 3
    FLASH_IRQHandler,                    // 0x050  IRQ 4
    RCC_IRQHandler,                      // 0x054  IRQ 5
    EXTI0_IRQHandler,                    // 0x058  IRQ 6
    EXTI1_IRQHandler,                    // 0x05C  IRQ 7
    EXTI2_IRQHandler,                    // 0x060  IRQ 8
    EXTI3_IRQHandler,                    // 0x064  IRQ 9
    EXTI4_IRQHandler,                    // 0x068  IRQ 10
    DMA1_Stream0_IRQHandler,             // 0x06C  IRQ 11
    DMA1_Stream1_IRQHandler,             // 0x070  IRQ 12
    DMA1_Stream2_IRQHandler,             // 0x074  IRQ 13
    DMA1_Stream3_IRQHandler,             // 0x078  IRQ 14
    DMA1_Stream4_IRQHandler,             // 0x07C  IRQ 15
    DMA1_Stream5_IRQHandler,             // 0x080  IRQ 16
    DMA1_Stream6_IRQHandler,             // 0x084  IRQ 17
    ADC_IRQHandler,                      // 0x088  IRQ 18
    nullptr,                             // 0x08C  IRQ 19 reserved
    nullptr,                             // 0x090  IRQ 20 reserved
    nullptr,                             // 0x094  IRQ 21 reserved
    nullptr,                             // 0x098  IRQ 22 reserved
    EXTI9_5_IRQHandler,                  // 0x09C  IRQ 23
    TIM1_BRK_TIM9_IRQHandler,            // 0x0A0  IRQ 24
    TIM1_UP_TIM10_IRQHandler,            // 0x0A4  IRQ 25
    TIM1_TRG_COM_TIM11_IRQHandler,       // 0x0A8  IRQ 26
    TIM1_CC_IRQHandler,                  // 0x0AC  IRQ 27
    TIM2_IRQHandler,                     // 0x0B0  IRQ 28
    TIM3_IRQHandler,                     // 0x0B4  IRQ 29
    TIM4_IRQHandler,                     // 0x0B8  IRQ 30
    I2C1_EV_IRQHandler,                  // 0x0BC  IRQ 31
    I2C1_ER_IRQHandler,                  // 0x0C0  IRQ 32
    I2C2_EV_IRQHandler,                  // 0x0C4  IRQ 33
    I2C2_ER_IRQHandler,                  // 0x0C8  IRQ 34
    SPI1_IRQHandler,                     // 0x0CC  IRQ 35
    SPI2_IRQHandler,                     // 0x0D0  IRQ 36
    USART1_IRQHandler,                   // 0x0D4  IRQ 37
    USART2_IRQHandler,                   // 0x0D8  IRQ 38
    nullptr,                             // 0x0DC  IRQ 39 reserved
    EXTI15_10_IRQHandler,                // 0x0E0  IRQ 40
    RTC_Alarm_IRQHandler,                // 0x0E4  IRQ 41
    OTG_FS_WKUP_IRQHandler,              // 0x0E8  IRQ 42
    nullptr,                             // 0x0EC  IRQ 43 reserved
    nullptr,                             // 0x0F0  IRQ 44 reserved
    nullptr,                             // 0x0F4  IRQ 45 reserved
    nullptr,                             // 0x0F8  IRQ 46 reserved
    DMA1_Stream7_IRQHandler,             // 0x0FC  IRQ 47
    nullptr,                             // 0x100  IRQ 48 reserved
    SDIO_IRQHandler,                     // 0x104  IRQ 49
    TIM5_IRQHandler,                     // 0x108  IRQ 50
    SPI3_IRQHandler,                     // 0x10C  IRQ 51
    nullptr,                             // 0x110  IRQ 52 reserved
    nullptr,                             // 0x114  IRQ 53 reserved
    nullptr,                             // 0x118  IRQ 54 reserved
    nullptr,                             // 0x11C  IRQ 55 reserved
    DMA2_Stream0_IRQHandler,             // 0x120  IRQ 56
    DMA2_Stream1_IRQHandler,             // 0x124  IRQ 57
    DMA2_Stream2_IRQHandler,             // 0x128  IRQ 58
    DMA2_Stream3_IRQHandler,             // 0x12C  IRQ 59
    DMA2_Stream4_IRQHandler,             // 0x130  IRQ 60
    nullptr,                             // 0x134  IRQ 61 reserved
    nullptr,                             // 0x138  IRQ 62 reserved
    nullptr,                             // 0x13C  IRQ 63 reserved
    nullptr,                             // 0x140  IRQ 64 reserved
    nullptr,                             // 0x144  IRQ 65 reserved
    nullptr,                             // 0x148  IRQ 66 reserved
    OTG_FS_IRQHandler,                   // 0x14C  IRQ 67
    DMA2_Stream5_IRQHandler,             // 0x150  IRQ 68
    DMA2_Stream6_IRQHandler,             // 0x154  IRQ 69
    DMA2_Stream7_IRQHandler,             // 0x158  IRQ 70
    USART6_IRQHandler,                   // 0x15C  IRQ 71
    I2C3_EV_IRQHandler,                  // 0x160  IRQ 72
    I2C3_ER_IRQHandler,                  // 0x164  IRQ 73
    nullptr,                             // 0x168  IRQ 74 reserved
    nullptr,                             // 0x16C  IRQ 75 reserved
    nullptr,                             // 0x170  IRQ 76 reserved
    nullptr,                             // 0x174  IRQ 77 reserved
    nullptr,                             // 0x178  IRQ 78 reserved
    nullptr,                             // 0x17C  IRQ 79 reserved
    nullptr,                             // 0x180  IRQ 80 reserved
    FPU_IRQHandler,                      // 0x184  IRQ 81
    nullptr,                             // 0x188  IRQ 82 reserved
    nullptr,                             // 0x18C  IRQ 83 reserved
    SPI4_IRQHandler,                     // 0x190  IRQ 84
    SPI5_IRQHandler,                     // 0x194  IRQ 85
};

static_assert(sizeof(g_pfnVectors) == 0x198,
              "102 words: 16 system entries and 86 device interrupts");
