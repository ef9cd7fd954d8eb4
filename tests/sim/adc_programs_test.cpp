// ADC1 on the board, by a test program in the style of a vendor driver
// layer (tests/programs/adcscan.c), with set voltages on its pins: a scan
// of three channels reads the codes the manual's transfer function gives
// (code = VIN / VREF+ x 2^N, VREF+ = 3.3 V) within 1 LSB, the resolutions
// and alignment, the internal channels at their datasheet typical values,
// the injected offset, the watchdog, continuous conversions at the
// conversion time (sampling + 12 ADC cycles), an overrun when nobody
// reads, and conversions triggered by TIM2's CC2 at the timer's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "board/board.hpp"
#include "chip/adc.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

std::vector<std::uint32_t> run_to(Board& board, std::uint32_t marker, Picoseconds limit) {
    while (board.scheduler().now() < limit) {
        board.run_for(from_us(100));
        const auto l = test::event_log(board.machine());
        if (std::find(l.begin(), l.end(), marker) != l.end()) {
            return l;
        }
    }
    ADD_FAILURE() << "the program never logged 0x" << std::hex << marker;
    return test::event_log(board.machine());
}

double code(double v, unsigned bits) {
    return v / 3.3 * double(1u << bits);
}

// The value after `marker` in the log, and the one after that ...
std::uint32_t after(const std::vector<std::uint32_t>& log, std::uint32_t marker, unsigned k = 1) {
    const auto at = std::find(log.begin(), log.end(), marker);
    if (at == log.end() || static_cast<std::size_t>(log.end() - at) <= k) {
        ADD_FAILURE() << "no entry " << k << " after 0x" << std::hex << marker;
        return 0xDEADBEEF;
    }
    return *(at + k);
}

TEST(AdcScanProgram, CodesTimesOverrunAndTrigger) {
    constexpr double kIn4 = 0.8, kIn8 = 1.65, kIn11 = 2.5;
    BoardOptions opt;
    using K = BoardOptions::AnalogInput::Kind;
    opt.analog = {{'A', 4, K::Fixed, kIn4, {}}, {'B', 0, K::Fixed, kIn8, {}},
                  {'C', 1, K::Fixed, kIn11, {}}};
    Board board(ElfImage::load(test::program_path("adcscan")), opt);
    const auto log = run_to(board, 0x8FF, from_ms(40));
    // The scan, 12 bits.
    EXPECT_NEAR(after(log, 0x100, 1), code(kIn4, 12), 1);
    EXPECT_NEAR(after(log, 0x100, 2), code(kIn8, 12), 1);
    EXPECT_NEAR(after(log, 0x100, 3), code(kIn11, 12), 1);
    // IN4 at 10, 8 and 6 bits, then 12 bits left-aligned.
    EXPECT_NEAR(after(log, 0x200, 1), code(kIn4, 10), 1);
    EXPECT_NEAR(after(log, 0x200, 2), code(kIn4, 8), 1);
    EXPECT_NEAR(after(log, 0x200, 3), code(kIn4, 6), 1);
    EXPECT_NEAR(after(log, 0x200, 4) >> 4, code(kIn4, 12), 1);
    EXPECT_EQ(after(log, 0x200, 4) & 0xFu, 0u);
    // Temperature sensor at 25 degC (V25 = 0.76 V) and VREFINT (1.21 V).
    EXPECT_NEAR(after(log, 0x300, 1), code(0.76, 12), 1);
    EXPECT_NEAR(after(log, 0x300, 2), code(1.21, 12), 1);
    // Injected IN8 less JOFR1 = 100; JEOC set.
    EXPECT_NEAR(after(log, 0x400, 1), code(kIn8, 12) - 100, 1);
    EXPECT_EQ(after(log, 0x400, 2), 1u << 2);
    // The watchdog fired on IN4 (above HTR = 500).
    EXPECT_NEAR(after(log, 0x510, 1), code(kIn4, 12), 1);
    // Continuous: 84 + 12 ADC cycles at 8 MHz = 192 core cycles at 16 MHz.
    EXPECT_EQ(after(log, 0x610, 1), 8u);
    EXPECT_NEAR(after(log, 0x610, 2), 192, 2);
    // Overrun: OVR with EOC and STRT; DR kept the unread result.
    EXPECT_NE(after(log, 0x710, 1) & (1u << 5), 0u);
    EXPECT_EQ(after(log, 0x720, 1), 0u);
    EXPECT_GE(board.mcu().adc().overruns(), 1u);
    // TIM2 at 16 MHz / 16 / 1000: an edge of OC2REF every 1 ms.
    EXPECT_EQ(after(log, 0x810, 1), 16000u);
}

}  // namespace
}  // namespace tw
