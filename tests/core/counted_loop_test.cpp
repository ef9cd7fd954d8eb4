// Counted loops evaluated on the host instead of iteration by iteration,
// and a wait on a count an interrupt handler advances skipped to the next
// event (also through a function the loop calls on every pass): the same run, cycle for cycle, as executing every iteration, with
// a SysTick interrupt falling inside the loops.
#include <gtest/gtest.h>

#include "chip/stm32f411.hpp"
#include "chip/systick.hpp"
#include "core/machine.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

struct LoopRun {
    ElfImage image;
    Machine m{stm32f411::kCoreLayout};
    SysTick systick;
    explicit LoopRun(bool skip)
        : image(ElfImage::load(test::program_path("countloop"))),
          systick(m.diag(), m.scheduler(), [this] { m.nvic().set_pending(exc::SysTick); }) {
        m.counted_loops = skip;
        m.bus().attach(0xE000E010u, 0x10u, systick);
        m.load(image);
        // Up to the end of the loops, 5 ms at a time: what is skipped is
        // then the loops' and not the idle spin after them.
        for (int i = 0; i < 200 && word("finished") == 0; ++i) {
            m.run_for(from_ms(5));
        }
    }
    std::uint32_t word(const char* sym, std::uint32_t k = 0) {
        return m.read_u32(m.symbol(sym) + 4 * k);
    }
};

struct LoopCase {
    const char* name;
    std::uint32_t result;  // what the loop leaves (its counter, or what it counted)
};

TEST(CountedLoops, SkippedLoopsRunCycleForCycleAsExecutedOnes) {
    LoopRun slow(false), fast(true);
    ASSERT_EQ(slow.word("finished"), 1u);
    ASSERT_EQ(fast.word("finished"), 1u);
    // The wrapping byte: 7 k = 5 (mod 256) first at k = 147. Two paths:
    // 60000 down to 0 by 3, the odd one of every two values counted.
    const LoopCase cases[] = {
        {"stack counter", 150000u}, {"register counter", 200000u},
        {"down counter", 0u},       {"two paths", 0u | (10000u << 16)},
        {"wrapping byte", 5u},      {"early exit", 40000u},
        {"millisecond wait", 20u},  {"wrapping word", 7u},
        {"signed overflow", 0x80000000u}, {"bit test", 131073u},
        {"tick-getter wait", 30u},        {"flag accessor", 25u},
        {"idle check", 35u},
    };
    for (std::uint32_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(fast.word("done", k), c.result) << c.name;
        EXPECT_EQ(slow.word("done", k), c.result) << c.name;
        EXPECT_EQ(fast.word("cyc", k), slow.word("cyc", k)) << c.name;
    }
    EXPECT_EQ(fast.word("ticks"), slow.word("ticks"));
    EXPECT_GT(slow.word("ticks"), 100u) << "SysTick interrupts the loops";
    EXPECT_EQ(fast.m.cycles(), slow.m.cycles());
    EXPECT_EQ(fast.m.instructions(), slow.m.instructions());
    EXPECT_EQ(fast.m.pc(), slow.m.pc());
    for (int r = 0; r < 13; ++r) {
        EXPECT_EQ(fast.m.reg(r), slow.m.reg(r)) << "r" << r;
    }
    EXPECT_EQ(fast.m.xpsr(), slow.m.xpsr());
    EXPECT_EQ(slow.m.cycles_counted_skipped(), 0u);
    // Nearly all of the loops' time was skipped rather than executed (only
    // the iterations before a way through is trusted, the exits and those
    // an event falls in run on the core).
    std::uint64_t loops = 0;
    for (std::uint32_t k = 0; k < std::size(cases); ++k) {
        loops += slow.word("cyc", k);
    }
    EXPECT_GT(fast.m.cycles_counted_skipped(), loops * 97 / 100);
}

// A loop whose body the host cannot evaluate (a peripheral read in it) runs
// on the core: nothing skipped, nothing changed.
TEST(CountedLoops, LoopsReadingAPeripheralAreNotSkipped) {
    Machine m{stm32f411::kCoreLayout};
    const ElfImage image = ElfImage::load(test::program_path("latency"));
    m.load(image);
    m.write_u32(m.symbol("mode"), 1);  // loads from SRAM: no loop shape skipped
    SysTick systick(m.diag(), m.scheduler(), [&] { m.nvic().set_pending(exc::SysTick); });
    m.bus().attach(0xE000E010u, 0x10u, systick);
    m.run_for(from_ms(5));
    EXPECT_EQ(m.cycles_counted_skipped(), 0u);
}

}  // namespace
}  // namespace tw
