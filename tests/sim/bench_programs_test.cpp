// The benchmark programs (tests/programs/bench) run correctly on the board:
// what a bench measures has to be the program doing its work. The
// application at 100 MHz prints, writes the expander, counts its timer and
// button interrupts; the scheduler's tasks all run, pre-empt each other
// with their float state intact, and the idle task runs; each compute
// kernel's result is the one computed here on the host, with and without
// a SysTick interrupting it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "chip/rcc.hpp"
#include "core/elf_image.hpp"
#include "parts/led.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

std::uint32_t symbol_u32(Board& b, const char* name) {
    return b.machine().read_u32(b.machine().symbol(name));
}

// The terminal's text split into lines, each with the time its first byte
// started.
struct TextLine {
    Picoseconds start;
    std::string text;
};
std::vector<TextLine> lines_of(const SerialTerminal& t) {
    std::vector<TextLine> out;
    bool fresh = true;
    for (const auto& byte : t.received()) {
        if (fresh) {
            out.push_back({byte.start, {}});
            fresh = false;
        }
        if (byte.value == '\n') {
            fresh = true;
        } else {
            out.back().text += static_cast<char>(byte.value);
        }
    }
    return out;
}

TEST(BenchPrograms, HalStyleApplicationAt100MHz) {
    const ElfImage image = ElfImage::load(test::program_path("hal100"));
    BoardOptions opt;
    opt.button_presses = {{0.35, 0.05}};
    Board board(image, opt);
    board.run_for(from_ms(1050));

    const auto& c = board.mcu().rcc().clocks();
    EXPECT_EQ(c.sysclk, 100'000'000u);
    EXPECT_EQ(c.pclk1, 50'000'000u);
    EXPECT_EQ(symbol_u32(board, "errors"), 0u) << "a time-out or a NACK";
    EXPECT_EQ(symbol_u32(board, "fault_vector"), 0u);

    for (const auto& byte : board.terminal().received()) {
        EXPECT_FALSE(byte.framing_error) << "USART2's baud rate is off (PCLK1 not 50 MHz?)";
    }
    const auto lines = lines_of(board.terminal());
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[0].text, "hal100 at 100 MHz");
    std::uint32_t presses_seen = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        unsigned loop = 0, timer = 0, button = 0;
        ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "loop %u timer %u button %u", &loop, &timer,
                              &button),
                  3)
            << lines[i].text;
        EXPECT_EQ(loop, i - 1);
        // TIM4 at 10 Hz beside a 100 ms delay plus the line's own time.
        EXPECT_LE(timer, loop + 1) << lines[i].text;
        EXPECT_GE(timer + 1, loop) << lines[i].text;
        EXPECT_LE(button, 1u) << "one press, one falling edge";
        presses_seen = std::max<std::uint32_t>(presses_seen, button);
        if (i >= 2) {
            // The delay is 100 SysTick periods of 1 ms at 100 MHz, plus the
            // previous line's 26 or so characters at 86.8 us each.
            const double gap_ms = to_seconds(lines[i].start - lines[i - 1].start) * 1e3;
            EXPECT_GT(gap_ms, 101.0) << lines[i].text;
            EXPECT_LT(gap_ms, 104.0) << lines[i].text;
        }
    }
    EXPECT_EQ(presses_seen, 1u) << "EXTI13 on B1's falling edge";

    // One write per loop to the expander, backlight bit alternating.
    const auto& log = board.i2c1().transactions();
    ASSERT_GE(log.size(), 10u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].address_byte, 0x27u << 1);
        EXPECT_TRUE(log[i].address_acked);
        ASSERT_EQ(log[i].data.size(), 1u);
        EXPECT_EQ(log[i].data[0].value, (i & 1u) != 0 ? 0xF7u : 0xFFu);
        EXPECT_EQ(log[i].end, I2cTransaction::End::Stop);
    }
}

struct SchedCase {
    const char* name;
    const char* program;
};
class SchedulerProgram : public ::testing::TestWithParam<SchedCase> {};

TEST_P(SchedulerProgram, EveryTaskRunsAndFloatStateSurvivesSwitches) {
    const ElfImage image = ElfImage::load(test::program_path(GetParam().program));
    Board board(image);
    board.run_for(from_ms(1600));
    EXPECT_EQ(symbol_u32(board, "fault_vector"), 0u);
    const auto lines = lines_of(board.terminal());
    ASSERT_EQ(lines.size(), 3u) << "report prints every 500 ms";
    unsigned last_tick = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        unsigned tick, samples, waves, cleanups, timers, preempted, fp_errors;
        ASSERT_EQ(std::sscanf(lines[i].text.c_str(),
                              "tick %u samples %u waves %u cleanups %u timers %u preempted %u "
                              "fp_errors %u",
                              &tick, &samples, &waves, &cleanups, &timers, &preempted, &fp_errors),
                  7)
            << lines[i].text;
        // The report task's delays: 500 ticks after the previous line was
        // printed; the tick is 1 ms of the 100 MHz HCLK.
        EXPECT_GE(tick, last_tick + 500);
        EXPECT_LE(tick, last_tick + 510);
        EXPECT_NEAR(to_seconds(lines[i].start) * 1e3, tick, 1.5) << "SysTick at 1 kHz";
        last_tick = tick;
        // Queue fed every 4.9 ms, every sample received; wave every 3 ms;
        // the 250 ms software timer; the idle task's clean-up after each
        // report but this one.
        EXPECT_NEAR(samples, tick / 4.9, 2.0) << lines[i].text;
        EXPECT_NEAR(waves, tick / 3.0, 2.0) << lines[i].text;
        EXPECT_EQ(timers, tick / 250u) << lines[i].text;
        EXPECT_EQ(cleanups, i) << lines[i].text;
        EXPECT_EQ(fp_errors, 0u) << lines[i].text;
        if (i + 1 == lines.size()) {
            EXPECT_GT(preempted, 0u) << "filter never pre-empted wave: the float check saw no switch";
        }
    }
    EXPECT_EQ(symbol_u32(board, "queue_overflows"), 0u);
    EXPECT_EQ(board.ld2().turned_on(), 3u) << "software timer toggles LD2 every 250 ms";
}

INSTANTIATE_TEST_SUITE_P(Bench, SchedulerProgram,
                         ::testing::Values(SchedCase{"BusyIdle", "sched"},
                                           SchedCase{"WfiIdle", "sched_wfi"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the compute kernels, computed again here.
std::uint32_t lcg(std::uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x;
}

std::uint32_t ror(std::uint32_t v, std::uint32_t by) {
    by &= 0xFFu;  // RORS (register): the bottom byte, modulo 32
    by %= 32u;
    return by == 0 ? v : (v >> by) | (v << (32u - by));
}

std::uint32_t regs_result() {
    std::uint32_t a = 1, b = 3, c = 5;
    for (int n = 0; n < 20000; ++n) {
        for (int k = 0; k < 8; ++k) {
            a = a + b;
            b = b ^ c;
            c = ror(c, a);
            b = b | a;
        }
    }
    return a ^ b ^ c;
}

std::uint32_t crc32_result() {
    std::uint32_t x = 1, crc = 0xFFFFFFFFu;
    for (int i = 0; i < 16384; ++i) {
        crc ^= lcg(x) >> 24;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

std::uint32_t sort_result() {
    std::uint32_t x = 7;
    std::vector<std::uint32_t> v(1024);
    for (auto& w : v) {
        w = lcg(x) >> 8;
    }
    std::sort(v.begin(), v.end());
    std::uint32_t h = 0;
    for (auto w : v) {
        h = h * 31u + w;
    }
    return h;
}

std::uint32_t float_result() {
    std::uint32_t x = 3;
    std::vector<float> v(256);
    for (auto& f : v) {
        f = static_cast<float>(lcg(x) >> 8) * (1.0f / 16777216.0f);
    }
    volatile float acc = 0.0f;  // every step rounded to single precision
    for (int k = 0; k < 8; ++k) {
        for (float f : v) {
            const float q = f / (1.0f + f * f);
            const float s = acc + q;
            acc = s - f * 0.25f;
        }
        acc = acc * 0.5f;
    }
    const float r = acc;
    std::uint32_t bits;
    std::memcpy(&bits, &r, 4);
    return bits;
}

std::uint32_t ldst_result() {
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        h ^= i * 2654435761u + i;
    }
    return h;
}

struct KernelCase {
    const char* name;
    const char* program;
    std::uint32_t (*expected)();
    bool tick;
};
class Kernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(Kernels, ResultIsTheHostsAndTheTickRuns) {
    const auto& k = GetParam();
    const ElfImage image = ElfImage::load(test::program_path(k.program));
    Board board(image);
    // From main(), which starts the tick first: the start-up code's
    // zeroing of .bss (2.5 ms for the load/store kernel's 32 KiB) is before.
    ASSERT_TRUE(board.machine().run_to("main", from_ms(10)));
    const Picoseconds run = from_ms(300);
    board.run_for(run);
    EXPECT_EQ(symbol_u32(board, "fault_vector"), 0u);
    EXPECT_GE(symbol_u32(board, "passes"), 2u);
    EXPECT_EQ(symbol_u32(board, "result"), k.expected());
    const std::uint32_t ticks = symbol_u32(board, "ticks");
    if (k.tick) {
        EXPECT_NEAR(ticks, to_seconds(run) * 1e3, 1.0) << "1 kHz SysTick at 16 MHz";
    } else {
        EXPECT_EQ(ticks, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bench, Kernels,
    ::testing::Values(KernelCase{"Regs", "kernel_regs", regs_result, false},
                      KernelCase{"RegsTick", "kernel_regs_tick", regs_result, true},
                      KernelCase{"Crc32", "kernel_crc32", crc32_result, false},
                      KernelCase{"Crc32Tick", "kernel_crc32_tick", crc32_result, true},
                      KernelCase{"Sort", "kernel_sort", sort_result, false},
                      KernelCase{"SortTick", "kernel_sort_tick", sort_result, true},
                      KernelCase{"Float", "kernel_float", float_result, false},
                      KernelCase{"FloatTick", "kernel_float_tick", float_result, true},
                      KernelCase{"Ldst", "kernel_ldst", ldst_result, false},
                      KernelCase{"LdstTick", "kernel_ldst_tick", ldst_result, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
