// The watchdogs on the board, through a program's register accesses: the
// IWDG resets the chip (PR, RLR) prescaled LSI periods after its reload and
// RCC_CSR says IWDGRSTF; the WWDG's early-wakeup interrupt comes at 0x40
// and its reset one step later, or at once for a refresh above the window
// (WWDGRSTF); DBGMCU answers with the F411's IDCODE and keeps its freeze
// bits through the resets (RM0383 6.3.21, 15.3, 16.3, 23.6).
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

std::uint32_t word(Machine& m, const char* sym, std::uint32_t i = 0) {
    return m.read_u32(m.symbol(sym) + 4u * i);
}

TEST(Watchdogs, IwdgAndWwdgResetTheBoardWhenTheManualSaysAndCsrSaysWhy) {
    const ElfImage image = ElfImage::load(test::program_path("watchdog"));
    Board b(image);
    Machine& m = b.machine();
    const Picoseconds lsi = period_of(32'000);

    ASSERT_TRUE(m.run_to("iwdg_reloaded", from_ms(10)));
    const Picoseconds reload = m.now();
    ASSERT_TRUE(m.run_to("wwdg_armed", from_ms(100)));
    ASSERT_EQ(m.resets().size(), 1u);
    EXPECT_EQ(m.resets()[0].cause, ResetCause::IndependentWatchdog);
    // (RLR + 1) * 8 LSI periods: 25 ms, within one LSI period.
    const Picoseconds iwdg_at = m.resets()[0].time;
    EXPECT_GE(iwdg_at, reload + 100 * 8 * lsi - lsi);
    EXPECT_LE(iwdg_at, reload + 100 * 8 * lsi + lsi);

    const Picoseconds armed = m.now();
    m.run_for(from_ms(200));
    ASSERT_EQ(word(m, "boots"), 4u);
    ASSERT_EQ(m.resets().size(), 3u);
    EXPECT_EQ(m.resets()[1].cause, ResetCause::WindowWatchdog);
    EXPECT_EQ(m.resets()[2].cause, ResetCause::WindowWatchdog);
    // PCLK1 16 MHz / 4096 / 8: a step of 2.048 ms; 0x7F -> 0x40 is 63 steps,
    // the reset at the 64th.
    const Picoseconds step = 4096ull * 8 * period_of(16'000'000);
    EXPECT_EQ(word(m, "ewi_count"), 1u);
    EXPECT_EQ(word(m, "ewi_counter"), 0x40u) << "the interrupt at 0x40";
    EXPECT_GE(m.resets()[1].time, armed + 63 * step);
    EXPECT_LE(m.resets()[1].time, armed + 64 * step + from_us(5));
    EXPECT_LT(m.resets()[2].time - m.resets()[1].time, from_ms(1)) << "the refresh above W";

    constexpr std::uint32_t kFlags = 0xFE000000u, kPin = 1u << 26, kPor = 1u << 27,
                            kBor = 1u << 25, kIwdg = 1u << 29, kWwdg = 1u << 30;
    EXPECT_EQ(word(m, "boot_csr", 0) & kFlags, kPor | kPin | kBor);
    EXPECT_EQ(word(m, "boot_csr", 1) & kFlags, kIwdg | kPin);
    EXPECT_EQ(word(m, "boot_csr", 2) & kFlags, kWwdg | kPin);
    EXPECT_EQ(word(m, "boot_csr", 3) & kFlags, kWwdg | kPin);
    EXPECT_EQ(word(m, "idcode"), 0x10000431u);
    EXPECT_EQ(word(m, "boot_fz", 2), 0u);
    EXPECT_EQ(word(m, "boot_fz", 3), (1u << 11) | (1u << 12)) << "kept through the WWDG reset";
}

// The time base a generated RTOS project gives the vendor HAL: TIM11 at
// 1 kHz on its update interrupt (RM0383 14.3), and a delay of 100 ms that
// returns after 101 ticks.
TEST(SmallTimers, Tim11TimeBaseReturnsFromItsDelay) {
    const ElfImage image = ElfImage::load(test::program_path("tim11tick"));
    Board b(image);
    Machine& m = b.machine();
    ASSERT_TRUE(m.run_to("delay_returned", from_ms(200)));
    EXPECT_EQ(word(m, "delay_end") - word(m, "delay_start"), 101u);
    EXPECT_GE(m.now(), from_ms(101));
    EXPECT_LT(m.now(), from_ms(102));
    EXPECT_EQ(b.diag().total(), 0u) << "no warning: every register is modelled";
}

}  // namespace
}  // namespace tw
