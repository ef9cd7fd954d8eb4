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

namespace tw {
namespace {

// Each system control register's implemented bits (ARMv7-M B3.2, C1.6.5;
// PM0214 4.3, 4.4, 4.6; Cortex-M4 TRM 4.3.1 for ACTLR): its reset value,
// what it reads after all ones are written, then after all zeros.
TEST(ScsRegisters, ResetValuesAndWritableBits) {
    const struct {
        const char* name;
        std::uint32_t offset, reset, ones, zeros;
    } cases[] = {
        {"ACTLR", 0x008, 0x00000000u, 0x00000307u, 0x00000000u},
        {"CPUID", 0xD00, 0x410FC241u, 0x410FC241u, 0x410FC241u},
        {"VTOR", 0xD08, 0x00000000u, 0x3FFFFF80u, 0x00000000u},
        // no VECTKEY in either write: both ignored
        {"AIRCR", 0xD0C, 0xFA050000u, 0xFA050000u, 0xFA050000u},
        {"SCR", 0xD10, 0x00000000u, 0x00000016u, 0x00000000u},
        {"CCR", 0xD14, 0x00000200u, 0x0000031Bu, 0x00000000u},
        // the bytes of the reserved exception numbers 7-10 and 13 read 0
        {"SHPR1", 0xD18, 0x00000000u, 0x00F0F0F0u, 0x00000000u},
        {"SHPR2", 0xD1C, 0x00000000u, 0xF0000000u, 0x00000000u},
        {"SHPR3", 0xD20, 0x00000000u, 0xF0F000F0u, 0x00000000u},
        // no fault active or pending: only the three enables
        {"SHCSR", 0xD24, 0x00000000u, 0x00070000u, 0x00000000u},
        {"DFSR", 0xD30, 0x00000000u, 0x00000000u, 0x00000000u},
        {"MMFAR", 0xD34, 0x00000000u, 0xFFFFFFFFu, 0x00000000u},
        {"BFAR", 0xD38, 0x00000000u, 0xFFFFFFFFu, 0x00000000u},
        {"AFSR", 0xD3C, 0x00000000u, 0x00000000u, 0x00000000u},
        {"CPACR", 0xD88, 0x00000000u, 0x00F00000u, 0x00000000u},
        {"MPU_TYPE", 0xD90, 0x00000800u, 0x00000800u, 0x00000800u},
        {"DEMCR", 0xDFC, 0x00000000u, 0x010F07F1u, 0x00000000u},
        {"FPCCR", 0xF34, 0xC0000000u, 0xC000017Bu, 0x00000000u},
        {"FPCAR", 0xF38, 0x00000000u, 0xFFFFFFF8u, 0x00000000u},
        {"FPDSCR", 0xF3C, 0x00000000u, 0x07C00000u, 0x00000000u},
    };
    for (const auto& c : cases) {
        Diagnostics diag;
        Nvic n(diag, kIrqLines);
        EXPECT_EQ(n.read(c.offset, 4), c.reset) << c.name << " at reset";
        n.write(c.offset, 4, 0xFFFFFFFFu);
        EXPECT_EQ(n.read(c.offset, 4), c.ones) << c.name << " after ones";
        n.write(c.offset, 4, 0);
        EXPECT_EQ(n.read(c.offset, 4), c.zeros) << c.name << " after zeros";
        EXPECT_EQ(diag.count("unmodelled-register"), 0u) << c.name;
    }
}

// CFSR and HFSR flags are cleared by writing 1 to them, by the lanes the
// write covers (CFSR is MMFSR, BFSR and UFSR, a byte, a byte and a
// halfword, each its own access as well).
TEST(ScsRegisters, FaultStatusClearsByWritingOne) {
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    const std::uint32_t cfsr = fault::PRECISERR | fault::STKERR | fault::UNDEFINSTR | fault::NOCP;
    n.record_fault(cfsr, fault::HFSR_FORCED, 0x40001234u, true);
    EXPECT_EQ(n.read(0xD28, 4), cfsr | fault::BFARVALID);
    EXPECT_EQ(n.read(0xD38, 4), 0x40001234u) << "BFAR";
    n.write(0xD28, 4, 0);
    EXPECT_EQ(n.read(0xD28, 4), cfsr | fault::BFARVALID) << "a 0 leaves a flag";
    n.write(0xD2A, 2, 0xFFFFu);  // UFSR alone
    EXPECT_EQ(n.read(0xD28, 4), fault::PRECISERR | fault::STKERR | fault::BFARVALID);
    n.write(0xD29, 1, fault::PRECISERR >> 8);  // BFSR, one flag of it
    EXPECT_EQ(n.read(0xD28, 4), fault::STKERR | fault::BFARVALID);
    EXPECT_EQ(n.read(0xD29, 1), (fault::STKERR | fault::BFARVALID) >> 8) << "a byte read";
    EXPECT_EQ(n.read(0xD2C, 4), fault::HFSR_FORCED);
    n.write(0xD2C, 4, fault::HFSR_VECTTBL);
    EXPECT_EQ(n.read(0xD2C, 4), fault::HFSR_FORCED) << "clearing a flag that is not set";
    n.write(0xD2C, 4, 0xFFFFFFFFu);
    EXPECT_EQ(n.read(0xD2C, 4), 0u);
}

// ICSR: the set and clear bits of PendSV and SysTick, NMI's set bit; what
// it reads is the exceptions' state (VECTPENDING, ISRPENDING, RETTOBASE),
// which writes to those bits leave.
TEST(ScsRegisters, IcsrSetsAndClearsPendingExceptions) {
    constexpr std::uint32_t kIcsr = 0xD04, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                            PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25, ISRPENDING = 1u << 22,
                            RETTOBASE = 1u << 11;
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    EXPECT_EQ(n.read(kIcsr, 4), RETTOBASE) << "nothing pending or active";
    n.write(kIcsr, 4, PENDSVSET);
    EXPECT_TRUE(n.is_pending(exc::PendSV));
    EXPECT_EQ(n.read(kIcsr, 4), PENDSVSET | (14u << 12) | RETTOBASE);
    n.write(kIcsr + 3, 1, PENDSTSET >> 24);  // a byte store to the top byte
    EXPECT_TRUE(n.is_pending(exc::SysTick));
    EXPECT_EQ(n.read(kIcsr, 4) >> 12 & 0x1FFu, 14u) << "PendSV first: the lower number";
    n.write(kIcsr, 4, PENDSVCLR);
    EXPECT_FALSE(n.is_pending(exc::PendSV));
    EXPECT_EQ(n.read(kIcsr, 4), PENDSTSET | (15u << 12) | RETTOBASE);
    n.write(kIcsr, 4, PENDSTCLR);
    EXPECT_FALSE(n.is_pending(exc::SysTick));
    // A device interrupt pending (enabled or not) is ISRPENDING; VECTPENDING
    // names only an enabled one.
    n.write(kIspr0, 4, 1u << 5);
    EXPECT_EQ(n.read(kIcsr, 4), ISRPENDING | RETTOBASE);
    n.write(kIser0, 4, 1u << 5);
    EXPECT_EQ(n.read(kIcsr, 4), ISRPENDING | ((16u + 5u) << 12) | RETTOBASE);
    // Two active: not returning to base; the read-only bits ignore writes.
    n.activate(16 + 5);
    n.activate(exc::SVCall);
    n.write(kIcsr, 4, 0x007FFFFFu);
    EXPECT_EQ(n.read(kIcsr, 4), 0u);
    EXPECT_TRUE(n.is_active(16 + 5));
    n.write(kIcsr, 4, 1u << 31);
    EXPECT_TRUE(n.is_pending(exc::NMI));
    EXPECT_EQ(n.read(kIcsr, 4) >> 31, 1u);
}

// The active bits (IABR, SHCSR's ...ACT) and SHCSR's pending bits show the
// exceptions' state; writing them changes nothing.
TEST(ScsRegisters, ActiveAndPendedBitsAreTheExceptionsState) {
    constexpr std::uint32_t kIabr0 = 0x300, kShcsr = 0xD24;
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    n.activate(16 + 33);
    n.activate(exc::BusFault);
    n.activate(exc::SysTick);
    n.set_pending(exc::SVCall);
    n.set_pending(exc::UsageFault);
    EXPECT_EQ(n.read(kIabr0 + 4, 4), 1u << 1);
    EXPECT_EQ(n.read(kIabr0, 4), 0u);
    n.write(kIabr0 + 4, 4, 0);
    n.write(kIabr0, 4, 0xFFFFFFFFu);
    EXPECT_EQ(n.read(kIabr0 + 4, 4), 1u << 1);
    EXPECT_EQ(n.read(kIabr0, 4), 0u);
    const std::uint32_t state = (1u << 1) | (1u << 11) | (1u << 12) | (1u << 15);
    EXPECT_EQ(n.read(kShcsr, 4), state);
    n.write(kShcsr, 4, 1u << 18);  // USGFAULTENA, the ...ACT and ...PENDED bits 0
    EXPECT_EQ(n.read(kShcsr, 4), state | (1u << 18));
    EXPECT_TRUE(n.fault_enabled(exc::UsageFault));
    EXPECT_FALSE(n.fault_enabled(exc::BusFault));
    EXPECT_TRUE(n.is_active(exc::BusFault));
}

// Priority bytes are written and read by byte, halfword or word; a byte's
// lower four bits read 0 (16 levels).
TEST(ScsRegisters, PriorityBytesByEveryWidth) {
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    n.write(kIpr0 + 8, 4, 0x12345678u);  // IRQ 8..11
    EXPECT_EQ(n.read(kIpr0 + 8, 4), 0x10305070u);
    n.write(kIpr0 + 10, 2, 0xABCDu);  // IRQ 10, 11
    EXPECT_EQ(n.read(kIpr0 + 8, 4), 0xA0C05070u);
    n.write(kIpr0 + 9, 1, 0xEEu);
    EXPECT_EQ(n.read(kIpr0 + 8, 4), 0xA0C0E070u);
    EXPECT_EQ(n.read(kIpr0 + 10, 1), 0xC0u);
    EXPECT_EQ(n.priority(16 + 8), 0x70);
    EXPECT_EQ(n.priority(16 + 9), 0xE0);
    EXPECT_EQ(n.priority(16 + 11), 0xA0);
    n.write(0xD1A, 1, 0x5Au);  // SHPR1 byte 2: UsageFault
    EXPECT_EQ(n.priority(exc::UsageFault), 0x50);
    n.write(0xD23, 1, 0xFFu);  // SHPR3 byte 3: SysTick
    EXPECT_EQ(n.priority(exc::SysTick), 0xF0);
    EXPECT_EQ(n.read(0xD20, 4), 0xF0000000u);
}

// Addresses of the system control space the board does not model (the
// MPU's control registers, the debug halting registers) are reported, read
// 0 and ignore writes.
TEST(ScsRegisters, RegistersNotModelledAreReported) {
    Diagnostics diag;
    Nvic n(diag, kIrqLines);
    EXPECT_EQ(n.read(0xD94, 4), 0u);  // MPU_CTRL
    n.write(0xDF0, 4, 0xA05F0001u);   // DHCSR
    ASSERT_EQ(diag.count("unmodelled-register"), 2u);
    EXPECT_EQ(diag.warnings()[0].message,
              "read of SCS offset 0xD94: register not modelled (reads 0)");
    EXPECT_EQ(diag.warnings()[1].message,
              "write of SCS offset 0xDF0: register not modelled (ignored)");
}

}  // namespace
}  // namespace tw
