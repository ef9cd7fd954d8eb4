// Which exception the NVIC offers the core (ARMv7-M B1.5.4, B3.4): the most
// urgent pending and enabled one, if its group priority beats the execution
// priority; each register write that changes the answer changes it at once.
// Offsets within the system control space (base 0xE000E000), from the
// manual: ISER0 0x100, ICER0 0x180, ISPR0 0x200, ICPR0 0x280, IPR0 0x400,
// AIRCR 0xD0C.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/nvic.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kIser0 = 0x100, kIcer0 = 0x180, kIspr0 = 0x200, kIcpr0 = 0x280,
                        kIpr0 = 0x400, kAircr = 0xD0C;
constexpr int kIrq0 = 16, kIrq1 = 17;
constexpr int kIrqLines = 86;  // as many device interrupts as a mid-size chip wires

TEST(NvicChoice, FollowsEveryWriteThatChangesIt) {
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    n.write(kIpr0, 4, 0x00004080u);  // IRQ0 0x80, IRQ1 0x40
    n.write(kIspr0, 4, 0x3u);
    EXPECT_EQ(n.next_exception(256), 0) << "pending, not enabled";
    n.write(kIser0, 4, 0x3u);
    EXPECT_EQ(n.next_exception(256), kIrq1);
    n.write(kIpr0 + 1, 1, 0xC0u);  // IRQ1 now less urgent than IRQ0
    EXPECT_EQ(n.next_exception(256), kIrq0);
    EXPECT_EQ(n.next_exception(0x80), 0) << "0x80 does not preempt 0x80";
    n.write(kIcer0, 4, 0x1u);
    EXPECT_EQ(n.next_exception(256), kIrq1);
    n.write(kIcpr0, 4, 0x2u);
    EXPECT_EQ(n.next_exception(256), 0);
    // Active exceptions set the execution priority; deactivation lifts it.
    n.write(kIser0, 4, 0x1u);
    n.activate(kIrq0);
    EXPECT_EQ(n.execution_priority(false, 0, false), 0x80);
    n.write(kIspr0, 4, 0x2u);
    EXPECT_EQ(n.next_exception(n.execution_priority(false, 0, false)), 0) << "0xC0 waits";
    n.write(kIpr0 + 1, 1, 0x00u);
    EXPECT_EQ(n.next_exception(n.execution_priority(false, 0, false)), kIrq1) << "0x00 preempts";
    n.deactivate(kIrq0);
    EXPECT_EQ(n.execution_priority(false, 0, false), 256);
    // PRIGROUP 7: no preemption bits, all in one group; priority still orders.
    n.write(kIpr0 + 1, 1, 0x40u);
    n.activate(kIrq1);
    EXPECT_EQ(n.execution_priority(false, 0, false), 0x40);
    n.write(kAircr, 4, 0x05FA0700u);
    EXPECT_EQ(n.execution_priority(false, 0, false), 0);
    n.set_pending(kIrq0);
    EXPECT_EQ(n.next_exception(n.execution_priority(false, 0, false)), 0);
    EXPECT_EQ(n.next_exception(256), kIrq0);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// AIRCR (0xD0C): a write takes effect only with VECTKEY 0x05FA in bits
// 31:16; SYSRESETREQ is bit 2, VECTRESET bit 0 (ARMv7-M B3.2.6).
TEST(NvicAircr, ResetRequestsNeedTheKey) {
    struct Case {
        std::uint32_t value;
        int requests;  // 0 none, 1 system, 2 the core alone
    };
    const Case cases[] = {
        {0x00000004u, 0}, {0x05FB0004u, 0}, {0x05FA0004u, 1},
        {0x05FA0001u, 2}, {0x05FA0005u, 1}, {0x05FA0300u, 0},
    };
    for (const auto& c : cases) {
        Diagnostics diag;
        Nvic n(diag, kIrqLines);
        int got = 0;
        n.on_reset_request = [&got](bool system) { got = system ? 1 : 2; };
        n.write(0xD0C, 4, c.value);
        EXPECT_EQ(got, c.requests) << fmt::format("AIRCR = 0x{:08X}", c.value);
    }
}

// The core's local reset leaves the chip's interrupt lines as they are: an
// asserted one is pending again; a full reset drops it.
TEST(NvicAircr, LocalResetKeepsAssertedLinesPending) {
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    n.write(0x100, 4, 1u << 3);  // ISER0: IRQ3
    n.write(0x400 + 3, 1, 0x40u);
    n.set_irq_level(3, true);
    n.activate(16 + 3);
    n.reset_keeping_lines();
    EXPECT_TRUE(n.is_pending(16 + 3));
    EXPECT_FALSE(n.is_active(16 + 3));
    EXPECT_FALSE(n.irq_enabled(3)) << "enables are reset";
    EXPECT_EQ(n.priority_byte(16 + 3), 0u);
    n.reset();
    EXPECT_FALSE(n.is_pending(16 + 3));
}

// The interrupts the chip wires are the NVIC's (ARMv7-M B3.4): ICTR gives
// their number in 32s, the enable, pending and priority bits of lines
// beyond them read as zero and ignore writes, and STIR ignores them.
TEST(NvicLines, OnlyTheChipsInterruptsExist) {
    struct Case {
        int lines;
        std::uint32_t ictr, iser1, ispr2, ipr_word_at_32;  // after writing all ones
    };
    const Case cases[] = {
        {32, 0, 0x00000000u, 0x00000000u, 0x00000000u},
        {33, 1, 0x00000001u, 0x00000000u, 0x000000F0u},
        {86, 2, 0xFFFFFFFFu, 0x003FFFFFu, 0xF0F0F0F0u},
        {96, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xF0F0F0F0u},
    };
    for (const auto& c : cases) {
        Diagnostics diag;
        Nvic n(diag, c.lines);
        for (std::uint32_t w = 0; w < 3; ++w) {
            n.write(kIser0 + 4 * w, 4, 0xFFFFFFFFu);
            n.write(kIspr0 + 4 * w, 4, 0xFFFFFFFFu);
        }
        n.write(kIpr0 + 32, 4, 0xFFFFFFFFu);
        EXPECT_EQ(n.read(0x004, 4) & 0xFu, c.ictr) << c.lines;
        EXPECT_EQ(n.read(kIser0 + 4, 4), c.iser1) << c.lines;
        EXPECT_EQ(n.read(kIspr0 + 8, 4), c.ispr2) << c.lines;
        EXPECT_EQ(n.read(kIpr0 + 32, 4), c.ipr_word_at_32) << c.lines;
        n.write(kIcpr0 + 4 * 2, 4, 0xFFFFFFFFu);
        n.write(0xF00, 4, static_cast<std::uint32_t>(c.lines));  // STIR: one past the last
        EXPECT_FALSE(n.is_pending(exc::FirstIrq + c.lines)) << c.lines;
        EXPECT_EQ(n.exception_count(), exc::FirstIrq + c.lines);
    }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// VTOR (SCB 0xD08, PM0214 4.4.4): TBLOFF is bits [29:7]; bits [31:30] and
// [6:0] are reserved and read 0, whatever is written, by word or by byte.
TEST(NvicVtor, OnlyTheTableOffsetBitsAreKept) {
    const struct {
        unsigned size, offset;
        std::uint32_t value, reads;
    } cases[] = {
        {4, 0, 0xA5A5A5A5u, 0x25A5A580u},
        {4, 0, 0x20000200u, 0x20000200u},  // a table in SRAM (bit 29)
        {4, 0, 0xFFFFFFFFu, 0x3FFFFF80u},
        {1, 3, 0xFFu, 0x3F000000u},        // the top byte alone
        {1, 0, 0xFFu, 0x00000080u},
    };
    for (const auto& c : cases) {
        Diagnostics diag;
        Nvic n(diag, kIrqLines);
        n.write(0xD08 + c.offset, c.size, c.value);
        EXPECT_EQ(n.read(0xD08, 4), c.reads) << std::hex << c.value;
        EXPECT_EQ(n.vtor(), c.reads);
    }
}

}  // namespace
}  // namespace tw
