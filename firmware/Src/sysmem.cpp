// Heap growth for the C library's allocator. The heap runs from _end (the
// first 8-byte-aligned address after the static data) up to _estack minus
// _Min_Stack_Size; the top _Min_Stack_Size bytes of RAM are left to the main
// stack. The break moves by exactly the increment asked for.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "stm32f411.h"
#include "uart.h"

extern "C" {
// Layout symbols from the linker script: only their addresses matter.
extern uint8_t _end;
extern uint8_t _estack;
extern uint32_t _Min_Stack_Size;
}

// Current break: NULL until the first call.
static uint8_t* __sbrk_heap_end __asm__("__sbrk_heap_end") = nullptr;

namespace {

constexpr char kHeapExhausted[] = "\r\nheap exhausted: _sbrk refused an allocation\r\n";

// Straight to the USART2 data register, without the heap or stdio, and only
// while USART2 is clocked and enabled: an unclocked block reads SR as 0 and
// a wait for TXE there would never end.
void report_heap_exhausted() {
  if ((RCC->APB1ENR & RCC_APB1ENR_USART2EN) == 0U || (USART2->CR1 & USART_CR1_UE) == 0U) {
    return;
  }
  for (const char* p = kHeapExhausted; *p != '\0'; ++p) {
    uart2_write(*p);
  }
}

}  // namespace

extern "C" void* _sbrk(ptrdiff_t incr) {
  const uint32_t stack_limit =
      reinterpret_cast<uint32_t>(&_estack) - reinterpret_cast<uint32_t>(&_Min_Stack_Size);
  const uint8_t* max_heap = reinterpret_cast<uint8_t*>(stack_limit);

  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = &_end;
  }
  const uintptr_t brk = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  if (incr < 0) {
    // A decrement may give back what was handed out, never more.
    const uintptr_t decrement = uintptr_t{0} - static_cast<uintptr_t>(incr);
    if (decrement > brk - reinterpret_cast<uintptr_t>(&_end)) {
      errno = ENOMEM;
      return reinterpret_cast<void*>(-1);
    }
  } else if (brk + static_cast<uintptr_t>(incr) > reinterpret_cast<uintptr_t>(max_heap)) {
    errno = ENOMEM;
    report_heap_exhausted();
    return reinterpret_cast<void*>(-1);
  }

  uint8_t* prev_heap_end = __sbrk_heap_end;
  __sbrk_heap_end = reinterpret_cast<uint8_t*>(brk + static_cast<uintptr_t>(incr));
  return prev_heap_end;
}
