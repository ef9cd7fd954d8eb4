// The DWT's cycle counter (ARMv7-M C1.8.7, C1.8.8; C1.6.5 for DEMCR): CYCCNT
// counts core cycles while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set,
// keeps its value while either is clear, takes writes of any width, and
// wraps at 2^32. CTRL's NUMCOMP and NO* bits describe the unit: read only.
// Offsets from 0xE0001000: CTRL 0x000, CYCCNT 0x004; DEMCR is 0xDFC of the
// system control space.
#include <gtest/gtest.h>

#include "core/diagnostics.hpp"
#include "core/nvic.hpp"
#include "core/scheduler.hpp"
#include "core/system_blocks.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004, kDemcr = 0xDFC;
constexpr std::uint32_t TRCENA = 1u << 24, CYCCNTENA = 1u;

// The DWT and the system control space wired as the core wires them.
struct DwtFixture : ::testing::Test {
    Diagnostics diag;
    Scheduler sched;
    Nvic nvic{diag, 32};
    Dwt dwt{diag, sched, nvic};
    CoreCycles cycle = 0;
    DwtFixture() {
        dwt.cycle_source = [this] { return cycle; };
        nvic.on_trace_switch = [this](bool was) { dwt.trace_switched(was); };
    }
};

TEST_F(DwtFixture, CountsOnlyWithTraceAndTheCounterEnabled) {
    dwt.write(kCtrl, 4, CYCCNTENA);
    cycle = 100;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 0u) << "TRCENA clear";
    nvic.write(kDemcr, 4, TRCENA);  // counts from here on
    cycle = 150;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 50u);
    dwt.write(kCtrl, 4, 0);
    cycle = 400;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 50u) << "held while CYCCNTENA is clear";
    dwt.write(kCtrl, 4, CYCCNTENA);
    cycle = 410;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 60u) << "and goes on from there";
    nvic.write(kDemcr, 4, 0);
    cycle = 1000;
    nvic.write(kDemcr, 4, TRCENA);
    cycle = 1005;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 65u) << "held while TRCENA is clear";
}

TEST_F(DwtFixture, WritesSetTheCountByLanesAndItWraps) {
    nvic.write(kDemcr, 4, TRCENA);
    dwt.write(kCtrl, 4, CYCCNTENA);
    cycle = 0x1234;
    dwt.write(kCyccnt + 3, 1, 0xAB);  // the top byte alone
    EXPECT_EQ(dwt.read(kCyccnt, 4), 0xAB001234u);
    dwt.write(kCyccnt, 4, 0xFFFFFFF0u);
    cycle += 0x20;
    EXPECT_EQ(dwt.read(kCyccnt, 4), 0x10u);
    EXPECT_EQ(dwt.read(kCyccnt, 1), 0x10u);
    EXPECT_EQ(dwt.read(kCyccnt + 1, 1), 0u);
}

TEST_F(DwtFixture, ControlDescribesTheUnitAndKeepsItsEnables) {
    EXPECT_EQ(dwt.read(kCtrl, 4), 0x40000000u) << "four comparators, every feature present";
    dwt.write(kCtrl, 4, 0xFFFFFFFFu);
    // The implemented enables, taps and presets (bits 22:16, 12:0); NUMCOMP
    // and the NO* bits stay as they are, the reserved bits read 0.
    EXPECT_EQ(dwt.read(kCtrl, 4), 0x407F1FFFu);
    dwt.write(kCtrl, 4, 0);
    EXPECT_EQ(dwt.read(kCtrl, 4), 0x40000000u);
    EXPECT_EQ(dwt.read(0x008, 4), 0u);  // CPICNT: not modelled, reported
    EXPECT_EQ(diag.count("unmodelled-register"), 1u);
}

}  // namespace
}  // namespace tw
