#pragma once
// Shared by the USART, system-call and heap tests: the C library's heap
// break and errno as the image holds them, calls that must return, and a
// board with a terminal on USART2.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/usart.hpp"
#include "parts/terminal.hpp"

namespace tw::test {

// APB1 runs on the HSI after reset.
constexpr std::uint32_t kPclk1 = kHsiHz;

// 16 MHz / 115 200 baud rounds to 139 clocks per bit; 8N1 is 10 bits.
constexpr Picoseconds kFrame = 1390 * kCycle;

// newlib's error numbers (sys/errno.h) and file type bits (sys/stat.h).
constexpr std::uint32_t kEnomem = 12, kEinval = 22;
constexpr std::uint32_t kSIfchr = 0x2000;
// struct stat for arm-none-eabi: st_dev (short), st_ino (unsigned short),
// then st_mode (a 32-bit mode_t) at offset 4; 64 bytes in all.
constexpr std::uint32_t kStModeOffset = 4, kStatSize = 64;

constexpr std::uint32_t kFail = 0xFFFFFFFFu;  // (void *)-1 and the int -1
constexpr Picoseconds kShortCall = from_ms(1);

inline std::uint32_t heap_start(Machine& m) {
    return m.symbol("_end");
}
inline std::uint32_t max_heap(Machine& m) {
    return m.symbol("_estack") - m.symbol("_Min_Stack_Size");
}
inline std::uint32_t brk(Machine& m) {
    return m.read_u32(m.symbol("__sbrk_heap_end"));
}
inline void set_brk(Machine& m, std::uint32_t v) {
    m.write_u32(m.symbol("__sbrk_heap_end"), v);
}

// errno is the first member of the current reentrancy structure; __errno
// returns its address.
inline std::uint32_t errno_address(Machine& m) {
    const auto r = m.call("__errno", {}, kShortCall);
    EXPECT_TRUE(r.returned);
    return r.r0;
}
inline std::uint32_t read_errno(Machine& m) {
    return m.read_u32(errno_address(m));
}
inline void set_errno(Machine& m, std::uint32_t v) {
    m.write_u32(errno_address(m), v);
}

inline std::uint32_t call_ok(Machine& m, const std::string& fn, std::vector<CallArg> args,
                             Picoseconds budget = kShortCall) {
    const auto r = m.call(fn, std::move(args), budget);
    EXPECT_TRUE(r.returned) << fn << " did not return";
    return r.r0;
}

// Board at main with the console set up as main does it and the idle
// frame that enabling the transmitter sends already over.
inline std::unique_ptr<Board> board_with_console(BoardOptions opt = {}) {
    auto b = board_at_main(std::move(opt));
    call_ok(b->machine(), "uart2_rxtx_init", {115200u, kPclk1});
    b->run_for(2 * kFrame);
    b->machine().bus().clear_trace();
    return b;
}

inline std::vector<std::uint16_t> values(const SerialTerminal& t) {
    std::vector<std::uint16_t> v;
    for (const auto& byte : t.received()) {
        v.push_back(byte.value);
    }
    return v;
}

inline bool pc_in(Machine& m, const std::string& fn) {
    const auto s = m.image().find(fn);
    return s && m.pc() >= (s->value & ~1u) && m.pc() < (s->value & ~1u) + s->size;
}

}  // namespace tw::test
