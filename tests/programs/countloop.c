// Busy-wait loops of the shapes compilers make, each timed with the DWT
// cycle counter while a 1 kHz SysTick interrupts them: the handler counts
// ticks in SRAM. The last three call a function on every pass: a
// tick-getter, a flag accessor that saves registers on the stack, an idle
// task's check. Each loop's result (its counter, or what it counted) and
// its cycles are kept in done[] and cyc[]; the host reads them back.
#include "program.h"

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)

#define LOOPS 13

volatile uint32_t ticks;
volatile uint32_t done[LOOPS];
volatile uint32_t cyc[LOOPS];
volatile uint32_t finished;
volatile uint32_t log_buf[32];
volatile uint32_t log_len;

void systick_handler(void);
void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, systick_handler};

volatile uint64_t ms64;  // milliseconds, advanced by the handler

volatile uint32_t request_at;  // the tick at which the handler leaves a request
volatile uint32_t requests;

void systick_handler(void) {
    ticks = ticks + 1u;
    ms64 = ms64 + 1u;
    if (ticks == request_at) {
        requests = requests + 1u;
    }
}

// A volatile counter on the stack, counted up to a bound (as C).
static uint32_t stack_counter(void) {
    volatile uint32_t pass = 0u;
    while (pass < 150000u) {
        pass = pass + 1u;
    }
    return pass;
}

// A register counted up to a bound held in another register.
__attribute__((naked)) static uint32_t register_counter(void) {
    __asm volatile(
        "movs r0, #0\n"
        "ldr r1, =200000\n"
        "1: adds r0, #1\n"
        "cmp r0, r1\n"
        "bne 1b\n"
        "bx lr\n"
        ".ltorg\n");
}

// A register counted down to zero.
__attribute__((naked)) static uint32_t down_counter(void) {
    __asm volatile(
        "ldr r0, =300000\n"
        "1: subs r0, #1\n"
        "bne 1b\n"
        "bx lr\n"
        ".ltorg\n");
}

// A halfword counter in SRAM counted down by 3 through a pointer, with a
// branch inside the loop (a word store only every iteration the count is
// odd): two paths through the body.
volatile uint16_t half;
volatile uint32_t odd;
__attribute__((naked)) static uint32_t two_paths(void) {
    __asm volatile(
        "ldr r2, =half\n"
        "ldr r3, =odd\n"
        "ldr r0, =60000\n"
        "strh r0, [r2]\n"
        "1: ldrh r0, [r2]\n"
        "lsrs r1, r0, #1\n"
        "bcc 2f\n"
        "ldr r1, [r3]\n"
        "adds r1, #1\n"
        "str r1, [r3]\n"
        "2: subs r0, #3\n"
        "strh r0, [r2]\n"
        "cmp r0, #3\n"
        "bhs 1b\n"
        "bx lr\n"
        ".ltorg\n");
}

// A byte counter that wraps: counted up by 7 until it equals 5 (it passes
// 255 several times before it does).
volatile uint8_t small;
__attribute__((naked)) static uint32_t wrapping_byte(void) {
    __asm volatile(
        "ldr r2, =small\n"
        "movs r0, #0\n"
        "strb r0, [r2]\n"
        "1: ldrb r0, [r2]\n"
        "adds r0, #7\n"
        "strb r0, [r2]\n"
        "ldrb r0, [r2]\n"
        "cmp r0, #5\n"
        "bne 1b\n"
        "bx lr\n"
        ".ltorg\n");
}

// A counter with a conditional branch out of the middle of the body: the
// loop leaves from the first compare when the counter reaches 40000.
__attribute__((naked)) static uint32_t early_exit(void) {
    __asm volatile(
        "movs r0, #0\n"
        "ldr r1, =40000\n"
        "1: cmp r0, r1\n"
        "beq 2f\n"
        "adds r0, #2\n"
        "b 1b\n"
        "2: bx lr\n"
        ".ltorg\n");
}

// A word counter that passes 2^32: from -70000 up by 7 until it equals 7
// (the carry of the compare changes at the wrap, the way through does not).
__attribute__((naked)) static uint32_t wrapping_word(void) {
    __asm volatile(
        "ldr r0, =-70000\n"
        "1: adds r0, #7\n"
        "cmp r0, #7\n"
        "bne 1b\n"
        "bx lr\n"
        ".ltorg\n");
}
// A signed counter counted up until it overflows: the loop runs while it is
// greater than zero (N and V decide), from 2^31 - 90000.
__attribute__((naked)) static uint32_t signed_overflow(void) {
    __asm volatile(
        "ldr r0, =0x7FFEA06F\n"
        "1: adds r0, #1\n"
        "cmp r0, #0\n"
        "bgt 1b\n"
        "bx lr\n"
        ".ltorg\n");
}

// A counter tested against a bit: up by 3 until bit 17 is set (a logical
// operation on a value that steps: the way out is not where a step by a
// constant would put it).
__attribute__((naked)) static uint32_t bit_test(void) {
    __asm volatile(
        "movs r0, #0\n"
        "movs r1, #1\n"
        "lsls r1, r1, #17\n"
        "1: adds r0, #3\n"
        "tst r0, r1\n"
        "beq 1b\n"
        "bx lr\n");
}

// A millisecond wait: the loop reads the handler's 64-bit count with
// interrupts masked and compares the difference with the wait.
static uint64_t now_ms(void) {
    __asm volatile("cpsid i" ::: "memory");
    const uint64_t v = ms64;
    __asm volatile("cpsie i" ::: "memory");
    return v;
}
static uint32_t wait_ms(void) {
    const uint64_t start = now_ms();
    while (now_ms() - start < 20u) {
    }
    return (uint32_t)(now_ms() - start);
}

// A wait on a tick-getter the compiler may not inline (weak): every pass
// calls it (BL, a literal load, BX LR) and compares the difference.
__attribute__((weak, noinline)) uint32_t get_ticks(void) {
    return ticks;
}
static uint32_t tick_wait(void) {
    const uint32_t start = get_ticks();
    while (get_ticks() - start < 30u) {
    }
    return get_ticks() - start;
}

// A flag read through an accessor that keeps a register on the stack
// (PUSH {r4, lr} ... POP {r4, pc}) and makes its answer in an IT block
// (the MOVs inside it set no flags).
volatile uint32_t flag_at;
__attribute__((naked, noinline)) static uint32_t flag_set(void) {
    __asm volatile(
        "push {r4, lr}\n"
        "ldr r4, =ticks\n"
        "ldr r0, [r4]\n"
        "ldr r4, =flag_at\n"
        "ldr r4, [r4]\n"
        "cmp r0, r4\n"
        "ite hs\n"
        "movhs r0, #1\n"
        "movlo r0, #0\n"
        "pop {r4, pc}\n"
        ".ltorg\n");
}
static uint32_t flag_wait(void) {
    const uint32_t start = ticks;
    flag_at = start + 25u;
    while (flag_set() == 0u) {
    }
    return ticks - start;
}

// An idle task: it calls a check until the handler leaves a request.
__attribute__((noinline)) int idle_check(void) {
    return requests != 0u;
}
static uint32_t idle_task(void) {
    const uint32_t start = ticks;
    request_at = start + 35u;
    for (;;) {
        if (idle_check()) {
            break;
        }
    }
    return ticks - start;
}

static void timed(int k, uint32_t (*loop)(void)) {
    const uint32_t c0 = DWT_CYCCNT;
    const uint32_t r = loop();
    cyc[k] = DWT_CYCCNT - c0;
    done[k] = r;
}

void reset(void) {
    DEMCR = 1u << 24;  // TRCENA
    DWT_CYCCNT = 0;
    DWT_CTRL = 1u;  // CYCCNTENA
    SYST_RVR = 15999u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // ENABLE, TICKINT, core clock
    timed(0, stack_counter);
    timed(1, register_counter);
    timed(2, down_counter);
    timed(3, two_paths);
    done[3] = half | (odd << 16);
    timed(4, wrapping_byte);
    timed(5, early_exit);
    timed(6, wait_ms);
    timed(7, wrapping_word);
    timed(8, signed_overflow);
    timed(9, bit_test);
    timed(10, tick_wait);
    timed(11, flag_wait);
    timed(12, idle_task);
    finished = 1u;
    DONE();
}
