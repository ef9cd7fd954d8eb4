// Sleep and wake-up of the core (ARMv7-M B1.5.18 WFE, B1.5.19 WFI, B3.2.7
// SCR), on the sleep program: what wakes WFI and WFE, the event register
// (SEV, exception entry and return), SEVONPEND, SLEEPONEXIT, and that an
// event which pends nothing leaves the core asleep. A sleeping core executes
// no instruction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "board/board.hpp"
#include "chip/gpio.hpp"
#include "chip/exti.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "core/nvic.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kTick = 16'000;  // SysTick period in core cycles (LOAD 15999)

struct SleepBoard {
    explicit SleepBoard(std::uint32_t mode)
        : image(ElfImage::load(test::program_path("sleep"))), board(image), m(board.machine()) {
        m.write_u32(m.symbol("mode"), mode);
    }
    std::uint32_t cyc(int i) { return m.read_u32(m.symbol("cyc") + 4u * static_cast<unsigned>(i)); }
    std::uint32_t word(const char* s) { return m.read_u32(m.symbol(s)); }
    ElfImage image;
    Board board;
    Machine& m;
};

TEST(Wfi, WithPrimaskSetTheTickWakesTheCoreWhichGoesOnWithoutTakingIt) {
    SleepBoard s(0);
    s.m.run_for(from_us(500));
    EXPECT_TRUE(s.m.sleeping());
    EXPECT_EQ(test::event_log(s.m), (std::vector<std::uint32_t>{1}));
    s.m.run_for(from_ms(1));
    // Woken at the first wrap (16,000 cycles after the start), the handler
    // not run until PRIMASK drops; then it is, before the next note.
    EXPECT_FALSE(s.m.sleeping());
    EXPECT_GE(s.cyc(0), kTick);
    EXPECT_LT(s.cyc(0), kTick + 40);
    EXPECT_EQ(s.cyc(1), 0u) << "no tick handled at the wake-up";
    EXPECT_EQ(test::event_log(s.m), (std::vector<std::uint32_t>{1, 2, 101, 3}));
}

TEST(Wfe, SevMakesItReturnAtOnceAnExceptionWakesItAndItsReturnSetsTheEvent) {
    SleepBoard s(1);
    s.m.run_for(from_ms(3));
    EXPECT_LT(s.cyc(1) - s.cyc(0), 8u) << "the event register was set: no sleep";
    // Asleep from the second WFE to the first tick, 1 ms after SysTick starts.
    EXPECT_GE(s.cyc(2) - s.cyc(1), kTick);
    EXPECT_LT(s.cyc(2) - s.cyc(1), kTick + 80);
    // The handler's entry and return set the event register again.
    EXPECT_LT(s.cyc(3) - s.cyc(2), 8u);
    EXPECT_EQ(test::event_log(s.m).at(0), 101u);
    EXPECT_EQ(test::event_log(s.m).at(1), 1u);
}

// An interrupt disabled in the NVIC, pended from outside 0.5 ms into the
// sleep: with SEVONPEND it is a wake-up event, without it nothing.
class SevOnPend : public ::testing::TestWithParam<bool> {};

TEST_P(SevOnPend, ADisabledInterruptBecomingPendingWakesWfeOnlyWithIt) {
    const bool sevonpend = GetParam();
    SleepBoard s(sevonpend ? 2 : 3);
    const std::uint32_t irq0 = exc::FirstIrq;
    s.board.scheduler().at(from_us(500), [&s, irq0] { s.m.nvic().set_pending(irq0); });
    s.m.run_for(from_ms(2));
    EXPECT_TRUE(s.m.nvic().is_pending(irq0)) << "disabled: pending, never taken";
    if (sevonpend) {
        EXPECT_FALSE(s.m.sleeping());
        EXPECT_EQ(test::event_log(s.m), (std::vector<std::uint32_t>{1, 2}));
        // 0.5 ms, on a cycle count that starts a few cycles after reset
        EXPECT_GE(s.cyc(0), 8'000u - 16u);
        EXPECT_LT(s.cyc(0), 8'000u + 40u);
    } else {
        EXPECT_TRUE(s.m.sleeping());
        EXPECT_EQ(test::event_log(s.m), (std::vector<std::uint32_t>{1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Scr, SevOnPend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Set" : "Clear"; });

TEST(SleepOnExit, AfterTheFirstHandlerTheCoreSleepsAndTheMainLoopStops) {
    SleepBoard s(4);
    s.m.run_for(from_us(1500));
    const std::uint32_t counted = s.word("main_count");
    EXPECT_GT(counted, 1000u) << "the main loop ran until the first tick";
    EXPECT_EQ(s.word("ticks"), 1u);
    EXPECT_TRUE(s.m.sleeping());
    const std::uint64_t insns = s.m.instructions();
    s.m.run_for(from_ms(4));
    EXPECT_EQ(s.word("ticks"), 5u) << "every tick is handled";
    EXPECT_EQ(s.word("main_count"), counted) << "thread mode never runs again";
    // Only the four handlers executed instructions.
    EXPECT_LT(s.m.instructions() - insns, 4u * 40u);
}

TEST(Wfi, AnEventThatPendsNothingLeavesTheCoreAsleep) {
    SleepBoard s(5);
    const std::uint64_t insns0 = [&] {
        s.m.run_for(from_us(100));
        return s.m.instructions();
    }();
    s.m.run_for(from_ms(25));  // 25 SysTick wraps without TICKINT, and no time-out
    EXPECT_TRUE(s.m.sleeping());
    EXPECT_EQ(test::event_log(s.m), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(s.m.instructions(), insns0) << "asleep, the core executes nothing";
}

// EXTI event lines reach the core's event input (RM0383 10.2.3): B1 on an
// event line (EMR) wakes the WFE of the extiwfe program at each press (the
// falling edge selected), not at the release; asleep in between, the core
// executes nothing. The program sets the line up with both masks, as common
// driver libraries do, and nothing on the board warns.
TEST(ExtiEvent, EachPressOfTheButtonWakesWfeTheReleaseDoesNot) {
    const ElfImage image = ElfImage::load(test::program_path("extiwfe"));
    BoardOptions opt;
    opt.button_presses = {{0.2, 0.1}, {0.5, 0.1}};
    Board b(image, opt);
    Machine& m = b.machine();
    std::vector<Picoseconds> led;
    b.gpioa().on_change(5, [&](bool) { led.push_back(b.scheduler().now()); });
    b.run_until(from_ms(250));
    ASSERT_EQ(test::event_log(m), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(m.sleeping());
    const std::uint64_t insns = m.instructions();
    b.run_until(from_ms(450));  // the release at 0.3 s
    EXPECT_EQ(m.instructions(), insns) << "the rising edge sent no event";
    b.run_until(from_ms(800));
    EXPECT_EQ(m.read_u32(m.symbol("wakes")), 2u);
    ASSERT_EQ(led.size(), 2u);
    for (const auto& [i, at] : {std::pair{0, 0.2}, std::pair{1, 0.5}}) {
        EXPECT_GE(led[static_cast<std::size_t>(i)], from_seconds(at));
        EXPECT_LT(led[static_cast<std::size_t>(i)], from_seconds(at) + from_us(2))
            << "LD2 toggles a few instructions after the press wakes the core";
    }
    EXPECT_EQ(b.diag().total(), 0u);
}

// With line 13's event mask clear the press sends no event: interrupt
// only (IMR set, the pending bit set in PR, EXTI15_10 disabled in the NVIC
// and SEVONPEND clear) or both masks clear, the core stays asleep.
class ExtiNoEvent : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ExtiNoEvent, APressWithTheEventMaskClearLeavesWfeAsleep) {
    const std::uint32_t mode = GetParam();
    const ElfImage image = ElfImage::load(test::program_path("extiwfe"));
    BoardOptions opt;
    opt.button_presses = {{0.2, 0.1}};
    Board b(image, opt);
    Machine& m = b.machine();
    m.write_u32(m.symbol("line13_mode"), 0x100u | mode);
    b.run_until(from_ms(150));
    ASSERT_EQ(test::event_log(m), (std::vector<std::uint32_t>{1}));
    ASSERT_TRUE(m.sleeping());
    const std::uint64_t insns = m.instructions();
    b.run_until(from_ms(500));
    EXPECT_TRUE(m.sleeping());
    EXPECT_EQ(m.instructions(), insns);
    EXPECT_EQ(m.read_u32(m.symbol("wakes")), 0u);
    if (mode == 1u) {
        EXPECT_NE(b.mcu().exti().pending() & (1u << 13), 0u) << "the falling edge was seen";
    }
}

INSTANTIATE_TEST_SUITE_P(Emr, ExtiNoEvent, ::testing::Values(1u, 0u),
                         [](const auto& info) { return info.param ? "InterruptOnly" : "NoMask"; });

TEST(ExtiEvent, TheProgramRunsCleanUnderStrict) {
    const std::string cmd =
        fmt::format("{} --strict --lcd none -q --time 1 --button 0.2 {} >/dev/null 2>&1",
                    TARNWICK_SIM_EXE, test::program_path("extiwfe"));
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

}  // namespace
}  // namespace tw
