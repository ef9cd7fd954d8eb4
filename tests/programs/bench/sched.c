// A small pre-emptive scheduler at 100 MHz, of the kind small real-time
// kernels are: fixed priorities, a 1 kHz SysTick, context switches in
// PendSV (the lowest priority), tasks on the process stack.
//   - filter (priority 3): blocks on a queue that TIM4's update interrupt
//     (every 4.9 ms) feeds with a sample count; smooths them in float;
//   - wave (priority 2): every 3 ms evaluates a float series (twice 0.15 ms
//     of work: filter pre-empts it in the middle now and then);
//   - report (priority 1): every 500 ms prints a status line on USART2
//     (the counters below) and asks the idle task for a clean-up;
//   - a software timer (250 ms, run from the tick) toggles LD2 (PA5);
//   - idle (priority 0, what main() becomes): loops calling a check
//     function the compiler does not inline; built with IDLE_WFI it sleeps
//     in WFI after each check.
// The two float tasks check their own context: each result computed with
// interrupts enabled (so with context switches in the middle) must equal,
// bit for bit, the same computation made with interrupts masked;
// a difference counts in `fp_errors`. Context switches save r4-r11 and,
// for a task whose frame holds FP state (EXC_RETURN bit 4 clear, e.g.
// 0xFFFFFFED), s16-s31; the core's lazy stacking saves s0-s15 and FPSCR.
#include <stdint.h>

#include "bench.h"

#ifndef IDLE_WFI
#define IDLE_WFI 0
#endif

#define HCLK 100000000u
#define STACK_WORDS 512u

enum { READY, DELAYED, WAITING };

typedef struct Task {
    uint32_t* sp;  // first member: the switch code saves and loads it at offset 0
    uint32_t wake_tick;
    uint8_t priority;
    uint8_t state;
} Task;

#define TASKS 4  // idle, filter, wave, report
Task tasks[TASKS];
Task* volatile current;
static uint32_t stacks[TASKS][STACK_WORDS] __attribute__((aligned(8)));

volatile uint32_t tick_count;
volatile uint32_t switches;
volatile uint32_t samples_sent, samples_received, queue_overflows;
volatile uint32_t wave_runs, reports, soft_timer_fires, cleanups, cleanup_requests;
volatile uint32_t fp_errors;
volatile uint32_t wave_preempted;  // wave's float work interrupted by filter
volatile float filtered;
volatile uint32_t idle_started;

static inline void pend_switch(void) {
    SCB_ICSR = ICSR_PENDSVSET;
}

static inline void irq_off(void) {
    __asm volatile("cpsid i" ::: "memory");
}

static inline void irq_on(void) {
    __asm volatile("cpsie i\n isb" ::: "memory");
}

// Pends a switch when a ready task outranks the running one.
static void preempt_if_needed(void) {
    for (int i = 0; i < TASKS; ++i) {
        if (tasks[i].state == READY && tasks[i].priority > current->priority) {
            pend_switch();
            return;
        }
    }
}

// Called by PendSV with interrupts masked: the highest-priority ready task
// becomes the current one (idle is always ready).
Task* choose_next(void) {
    Task* best = &tasks[0];
    for (int i = 1; i < TASKS; ++i) {
        if (tasks[i].state == READY && tasks[i].priority > best->priority) {
            best = &tasks[i];
        }
    }
    if (best != current) {
        switches = switches + 1u;
    }
    current = best;
    return best;
}

__attribute__((naked)) void pendsv_handler(void) {
    __asm volatile(
        "cpsid i\n"
        "mrs r0, psp\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n"  // FP frame: the callee-saved half; lazy stacking does the rest
        "stmdb r0!, {r4-r11, lr}\n"
        "ldr r1, =current\n"
        "ldr r2, [r1]\n"
        "str r0, [r2]\n"
        "bl choose_next\n"
        "ldr r0, [r0]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "cpsie i\n"
        "bx lr\n"
        ".ltorg\n");
}

static void task_exit(void) {
    for (;;) {
    }
}

// A task that has not run yet: the frame an exception return pops (xPSR
// with the Thumb bit, the entry as PC) below what PendSV restores (r4-r11
// and EXC_RETURN 0xFFFFFFFD: thread mode, process stack, no FP state).
static void task_create(int i, void (*entry)(void), uint8_t priority) {
    uint32_t* sp = &stacks[i][STACK_WORDS];
    *--sp = 0x01000000u;                 // xPSR
    *--sp = (uint32_t)entry;             // PC
    *--sp = (uint32_t)task_exit;         // LR
    for (int r = 0; r < 5; ++r) {        // r12, r3, r2, r1, r0
        *--sp = 0;
    }
    *--sp = 0xFFFFFFFDu;                 // EXC_RETURN
    for (int r = 0; r < 8; ++r) {        // r11 .. r4
        *--sp = 0;
    }
    tasks[i].sp = sp;
    tasks[i].priority = priority;
    tasks[i].state = READY;
}

static void task_delay(uint32_t ticks) {
    irq_off();
    current->wake_tick = tick_count + ticks;
    current->state = DELAYED;
    pend_switch();
    irq_on();
}

// The queue: a ring the TIM4 interrupt writes and the filter task reads.
#define QUEUE_LEN 8u
static volatile uint32_t queue[QUEUE_LEN];
static volatile uint32_t queue_head, queue_count;
static Task* volatile queue_waiter;

static uint32_t queue_receive(void) {
    for (;;) {
        irq_off();
        if (queue_count != 0) {
            const uint32_t v = queue[(queue_head - queue_count) % QUEUE_LEN];
            queue_count = queue_count - 1u;
            irq_on();
            return v;
        }
        current->state = WAITING;
        queue_waiter = current;
        pend_switch();
        irq_on();
    }
}

void tim4_handler(void) {
    TIM_SR(TIM4) &= ~1u;  // UIF
    const uint32_t n = samples_sent + 1u;
    samples_sent = n;
    if (queue_count < QUEUE_LEN) {
        queue[queue_head % QUEUE_LEN] = n;
        queue_head = queue_head + 1u;
        queue_count = queue_count + 1u;
    } else {
        queue_overflows = queue_overflows + 1u;
    }
    Task* w = queue_waiter;
    if (w != 0) {
        queue_waiter = 0;
        w->state = READY;
        preempt_if_needed();
    }
}

// Software timers, run from the tick.
typedef struct SoftTimer {
    uint32_t period, next;
    void (*callback)(void);
} SoftTimer;

static void toggle_led(void) {
    soft_timer_fires = soft_timer_fires + 1u;
    if ((GPIO_ODR(GPIOA) & (1u << 5)) != 0) {
        GPIO_BSRR(GPIOA) = 1u << (5 + 16);
    } else {
        GPIO_BSRR(GPIOA) = 1u << 5;
    }
}

static SoftTimer soft_timers[1] = {{250u, 250u, toggle_led}};

void systick_handler(void) {
    const uint32_t now = tick_count + 1u;
    tick_count = now;
    for (int i = 1; i < TASKS; ++i) {
        if (tasks[i].state == DELAYED && (int32_t)(now - tasks[i].wake_tick) >= 0) {
            tasks[i].state = READY;
        }
    }
    for (unsigned i = 0; i < sizeof soft_timers / sizeof soft_timers[0]; ++i) {
        if ((int32_t)(now - soft_timers[i].next) >= 0) {
            soft_timers[i].next += soft_timers[i].period;
            soft_timers[i].callback();
        }
    }
    preempt_if_needed();
}

static uint32_t bits(float f) {
    union {
        float f;
        uint32_t u;
    } v = {f};
    return v.u;
}

// The float work of the two tasks. noipa: the compiler may not see that
// both calls of each compute the same thing and so make one of them.
__attribute__((noipa)) static float smooth(float avg, uint32_t sample) {
    register float a __asm("s16") = avg;  // as in series: a callee-saved register
    register float x __asm("s17") = (float)sample;
    for (int i = 0; i < 50; ++i) {
        __asm volatile("" : "+t"(a), "+t"(x));
        a = a + (x - a) * 0.125f;
        x = x * 0.99f + 1.0f;
    }
    __asm volatile("" : "+t"(a), "+t"(x));
    return a;
}

__attribute__((noipa)) static float series(uint32_t phase) {
    // The running values live in s16 and s17 (callee-saved: only the
    // switch code keeps them for this task while another one runs).
    register float x __asm("s16") = (float)(phase % 1000u) * 0.001f;
    register float acc __asm("s17") = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        __asm volatile("" : "+t"(x), "+t"(acc));
        x = x * 0.9995f + 0.0003f;
        acc += x - x * x * x * (1.0f / 6.0f);
    }
    __asm volatile("" : "+t"(x), "+t"(acc));
    return acc;
}

static void filter_task(void) {
    float avg = 0.0f;
    for (;;) {
        const uint32_t s = queue_receive();
        const float a = smooth(avg, s);
        irq_off();
        const float b = smooth(avg, s);
        irq_on();
        if (bits(a) != bits(b)) {
            fp_errors = fp_errors + 1u;
        }
        avg = a;
        filtered = a;
        samples_received = samples_received + 1u;
    }
}

static void wave_task(void) {
    for (uint32_t phase = 0;; ++phase) {
        const uint32_t before = samples_received;
        const float a = series(phase);
        if (samples_received != before) {
            wave_preempted = wave_preempted + 1u;
        }
        irq_off();
        const float b = series(phase);
        irq_on();
        if (bits(a) != bits(b)) {
            fp_errors = fp_errors + 1u;
        }
        wave_runs = wave_runs + 1u;
        task_delay(3);
    }
}

static void uart_print(const char* s) {
    for (; *s != 0; ++s) {
        while ((USART_SR & USART_SR_TXE) == 0) {
        }
        USART_DR = (uint32_t)(uint8_t)*s;
    }
}

static void report_task(void) {
    for (;;) {
        task_delay(500);
        char line[120];
        unsigned n = 0;
        const char* names[7] = {"tick ",     " samples ", " waves ",     " cleanups ",
                                " timers ",  " preempted ", " fp_errors "};
        const uint32_t values[7] = {tick_count,       samples_received, wave_runs, cleanups,
                                    soft_timer_fires, wave_preempted,   fp_errors};
        for (int k = 0; k < 7; ++k) {
            for (const char* p = names[k]; *p != 0; ++p) {
                line[n++] = *p;
            }
            n += format_u32(line + n, values[k]);
        }
        line[n++] = '\n';
        line[n] = 0;
        uart_print(line);
        reports = reports + 1u;
        cleanup_requests = 1u;
    }
}

// The idle task's check: whether another task left it work.
__attribute__((noinline)) int idle_check(void) {
    return cleanup_requests != 0;
}

// Switches the running code (main) to the process stack of task 0: the
// stack pointer from then on is PSP = top.
static inline void use_process_stack(uint32_t* top) {
    __asm volatile(
        "msr psp, %0\n"
        "msr control, %1\n"  // SPSEL
        "isb\n"
        :
        : "r"(top), "r"(2u)
        : "memory");
}

int main(void) {
    FPU_FPCCR |= (1u << 31) | (1u << 30);  // ASPEN, LSPEN (their reset values)
    (void)clock_100mhz_from_hsi(100000u);
    usart2_init_115200(0);
    GPIO_MODER(GPIOA) = (GPIO_MODER(GPIOA) & ~(3u << 10)) | (1u << 10);  // LD2

    tasks[0].priority = 0;
    tasks[0].state = READY;
    current = &tasks[0];
    task_create(1, filter_task, 3);
    task_create(2, wave_task, 2);
    task_create(3, report_task, 1);

    SCB_SHPR3 = (SCB_SHPR3 & ~0x00FF0000u) | (0xFFu << 16);  // PendSV lowest
    systick_start(HCLK / 1000u, 0xE0);
    RCC_APB1ENR |= 1u << 2;  // TIM4 from the 100 MHz timer clock: 1 MHz counts
    TIM_PSC(TIM4) = 99u;
    TIM_ARR(TIM4) = 4899u;  // 4.9 ms: drifts against the 1 ms tick
    TIM_EGR(TIM4) = 1u;
    TIM_SR(TIM4) &= ~1u;
    TIM_DIER(TIM4) |= 1u;
    TIM_CR1(TIM4) |= 1u;
    irq_enable(IRQ_TIM4, 0x80);

    use_process_stack(&stacks[0][STACK_WORDS]);
    pend_switch();
    __asm volatile("isb" ::: "memory");

    // The idle task.
    idle_started = 1u;
    for (;;) {
        if (idle_check()) {
            cleanup_requests = 0;
            cleanups = cleanups + 1u;
        }
#if IDLE_WFI
        __asm volatile("wfi");
#endif
    }
}
