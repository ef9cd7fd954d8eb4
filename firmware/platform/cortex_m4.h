// Cortex-M4 core peripherals used by the firmware: System Control Block,
// SysTick timer and NVIC, plus the PRIMASK and barrier instructions.
// Layouts from the Cortex-M4 Devices Generic User Guide (DUI0553), 4.2-4.4.
#ifndef TARNWICK_PLATFORM_CORTEX_M4_H
#define TARNWICK_PLATFORM_CORTEX_M4_H

#include <stddef.h>
#include <stdint.h>

#include "irqn.h"

// ---------------------------------------------------------------------------
// Memory map of the System Control Space
inline constexpr uintptr_t SCS_BASE = 0xE000E000UL;
inline constexpr uintptr_t SysTick_BASE = SCS_BASE + 0x0010UL;
inline constexpr uintptr_t NVIC_BASE = SCS_BASE + 0x0100UL;
inline constexpr uintptr_t SCB_BASE = SCS_BASE + 0x0D00UL;

// ---------------------------------------------------------------------------
// SysTick (DUI0553 4.4)
struct SysTick_Type {
  volatile uint32_t CTRL;   // 0x00 control and status
  volatile uint32_t LOAD;   // 0x04 reload value
  volatile uint32_t VAL;    // 0x08 current value
  volatile uint32_t CALIB;  // 0x0C calibration value
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x0);
static_assert(offsetof(SysTick_Type, LOAD) == 0x4);
static_assert(offsetof(SysTick_Type, VAL) == 0x8);
static_assert(offsetof(SysTick_Type, CALIB) == 0xC);

inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1UL << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1UL << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1UL << 2;
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1UL << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFUL;
inline constexpr uint32_t SysTick_VAL_CURRENT_Msk = 0x00FFFFFFUL;

// ---------------------------------------------------------------------------
// NVIC (DUI0553 4.2)
struct NVIC_Type {
  volatile uint32_t ISER[8];  // 0x000 set-enable
  uint32_t reserved0[24];
  volatile uint32_t ICER[8];  // 0x080 clear-enable
  uint32_t reserved1[24];
  volatile uint32_t ISPR[8];  // 0x100 set-pending
  uint32_t reserved2[24];
  volatile uint32_t ICPR[8];  // 0x180 clear-pending
  uint32_t reserved3[24];
  volatile uint32_t IABR[8];  // 0x200 active bit
  uint32_t reserved4[56];
  volatile uint8_t IP[240];  // 0x300 priority, one byte per interrupt
  uint32_t reserved5[644];
  volatile uint32_t STIR;  // 0xE00 software trigger
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ---------------------------------------------------------------------------
// System Control Block (DUI0553 4.3), with the coprocessor access control
// register of the floating-point extension at 0x88 (4.6.1).
struct SCB_Type {
  volatile uint32_t CPUID;    // 0x00
  volatile uint32_t ICSR;     // 0x04
  volatile uint32_t VTOR;     // 0x08
  volatile uint32_t AIRCR;    // 0x0C
  volatile uint32_t SCR;      // 0x10
  volatile uint32_t CCR;      // 0x14
  volatile uint8_t SHP[12];   // 0x18 system handler priorities 4 .. 15
  volatile uint32_t SHCSR;    // 0x24
  volatile uint32_t CFSR;     // 0x28
  volatile uint32_t HFSR;     // 0x2C
  volatile uint32_t DFSR;     // 0x30
  volatile uint32_t MMFAR;    // 0x34
  volatile uint32_t BFAR;     // 0x38
  volatile uint32_t AFSR;     // 0x3C
  volatile uint32_t PFR[2];   // 0x40
  volatile uint32_t DFR;      // 0x48
  volatile uint32_t ADR;      // 0x4C
  volatile uint32_t MMFR[4];  // 0x50
  volatile uint32_t ISAR[5];  // 0x60
  uint32_t reserved0[5];      // 0x74
  volatile uint32_t CPACR;    // 0x88
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

// CPACR: CP10 (bits 21:20) and CP11 (bits 23:22) control the FPU.
inline constexpr uint32_t SCB_CPACR_CP10_Pos = 20U;
inline constexpr uint32_t SCB_CPACR_CP11_Pos = 22U;
inline constexpr uint32_t SCB_CPACR_CP10_Msk = 3UL << SCB_CPACR_CP10_Pos;
inline constexpr uint32_t SCB_CPACR_CP11_Msk = 3UL << SCB_CPACR_CP11_Pos;

#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

// ---------------------------------------------------------------------------
// Core instructions. Each carries a "memory" clobber: the compiler must not
// move memory accesses across a change of PRIMASK or across a barrier.

// Set PRIMASK: every exception of configurable priority is masked.
inline void __disable_irq() noexcept { __asm volatile("cpsid i" ::: "memory"); }

// Clear PRIMASK, unconditionally.
inline void __enable_irq() noexcept { __asm volatile("cpsie i" ::: "memory"); }

// Data synchronisation barrier: completes every outstanding memory access.
inline void __DSB() noexcept { __asm volatile("dsb 0xF" ::: "memory"); }

// Instruction synchronisation barrier: flushes the pipeline, so instructions
// after it see the effect of system-control writes before it.
inline void __ISB() noexcept { __asm volatile("isb 0xF" ::: "memory"); }

// ---------------------------------------------------------------------------
// NVIC operations.

// Enable a device interrupt: ISER is write-1-to-set, a plain store of the one
// bit leaves every other line as it was. System exceptions are not enabled
// here.
inline void NVIC_EnableIRQ(IRQn_Type IRQn) noexcept {
  if (static_cast<int32_t>(IRQn) >= 0) {
    const uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5U] = 1UL << (n & 0x1FUL);
  }
}

// Set the priority of an exception or interrupt. Only the top
// __NVIC_PRIO_BITS bits of the byte are implemented. System exceptions 4 .. 15
// have their bytes in SCB->SHP[0 .. 11] (SysTick, exception 15: SHP[11]).
inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) noexcept {
  const uint8_t value = static_cast<uint8_t>((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
  if (static_cast<int32_t>(IRQn) >= 0) {
    NVIC->IP[static_cast<uint32_t>(IRQn)] = value;
  } else {
    SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFUL) - 4UL] = value;
  }
}

#endif  // TARNWICK_PLATFORM_CORTEX_M4_H
