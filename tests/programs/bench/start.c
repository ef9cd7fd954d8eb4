// Start-up of the benchmark programs: the vector table (every handler a
// program does not define stays in fault_loop), .data copied from flash,
// .bss zeroed, the FPU enabled (CP10 and CP11 full access), then main().
#include <stdint.h>

#include "bench.h"

extern uint32_t stack_top, data_start, data_end, data_load, bss_start, bss_end;
int main(void);
void reset(void);

// Where an unexpected exception ends: a test reads `fault_vector` (the
// active exception number) to say which one.
volatile uint32_t fault_vector;
void fault_loop(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    fault_vector = ipsr;
    for (;;) {
    }
}

#define HANDLER(name) void name(void) __attribute__((weak, alias("fault_loop")))
HANDLER(svc_handler);
HANDLER(pendsv_handler);
HANDLER(systick_handler);
HANDLER(tim2_handler);
HANDLER(tim4_handler);
HANDLER(usart2_handler);
HANDLER(exti15_10_handler);

typedef void (*Vector)(void);
#define IRQ(n) (16 + (n))
__attribute__((section(".vectors"), used)) const Vector vectors[16 + 86] = {
    [0] = (Vector)&stack_top,
    [1] = reset,
    [2] = fault_loop,
    [3] = fault_loop,
    [4] = fault_loop,
    [5] = fault_loop,
    [6] = fault_loop,
    [11] = svc_handler,
    [12] = fault_loop,
    [14] = pendsv_handler,
    [15] = systick_handler,
    [IRQ(IRQ_TIM2)] = tim2_handler,
    [IRQ(IRQ_TIM4)] = tim4_handler,
    [IRQ(IRQ_USART2)] = usart2_handler,
    [IRQ(IRQ_EXTI15_10)] = exti15_10_handler,
};

void reset(void) {
    const uint32_t* from = &data_load;
    for (uint32_t* to = &data_start; to < &data_end;) {
        *to++ = *from++;
    }
    for (uint32_t* to = &bss_start; to < &bss_end;) {
        *to++ = 0;
    }
    SCB_CPACR |= 0xFu << 20;
    __asm volatile("dsb\n isb" ::: "memory");
    main();
    for (;;) {
    }
}
