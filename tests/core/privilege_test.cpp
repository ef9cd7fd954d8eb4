// Privilege and the two stacks as the Cortex-M4 has them (ARMv7-M B1.4.1,
// B1.5.6-B1.5.8), faults on stores the memory does not take (stacking
// errors, B1.5.13; stores to flash), on purpose-built programs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "chip/stm32f411.hpp"
#include "chip/systick.hpp"
#include "core/machine.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

using test::program_path;

// CFSR and HFSR bits (ARMv7-M B3.2.15, B3.2.16), SHCSR and ICSR.
constexpr std::uint32_t kPreciserr = 1u << 9, kUnstkerr = 1u << 11, kStkerr = 1u << 12,
                        kBfarvalid = 1u << 15;
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kPendsvset = 1u << 28;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr std::uint32_t kNpriv = 1u, kSpsel = 2u;

struct Booted {
    ElfImage image;
    Machine m{stm32f411::kCoreLayout};
    explicit Booted(const std::string& name) : image(ElfImage::load(program_path(name))) {
        m.load(image);
    }
    std::uint32_t word(const char* sym, std::uint32_t index = 0) {
        return m.read_u32(m.symbol(sym) + 4u * index);
    }
};

// ---------------------------------------------------------------- unprivileged task

class UnprivilegedTask : public ::testing::Test {
protected:
    UnprivilegedTask()
        : b("unpriv"),
          systick(b.m.diag(), b.m.scheduler(), [this] { b.m.nvic().set_pending(exc::SysTick); }) {
        b.m.bus().attach(0xE000E010u, 0x10u, systick);
    }
    Booted b;
    SysTick systick;
};

TEST_F(UnprivilegedTask, HandlersRunPrivilegedOnTheMainStackAndReturnToTheTask) {
    ASSERT_TRUE(b.m.run_to("idle", from_ms(20)));
    ASSERT_FALSE(b.m.fault()) << b.m.fault()->description;
    ASSERT_FALSE(b.m.lockup()) << b.m.lockup()->cause;
    ASSERT_EQ(b.word("task_done"), 1u);
    ASSERT_EQ(b.word("svc_count"), 8u);
    ASSERT_GE(b.word("tick_count"), 8u);

    const std::uint32_t stack_lo = b.m.symbol("task_stack");
    const std::uint32_t stack_hi = stack_lo + 1024u;
    // The main stack never moves for an exception taken from the task: its
    // frames go on the process stack.
    const std::uint32_t msp = b.word("tick_msp", 0);
    EXPECT_EQ(b.m.special(Machine::Special::Msp), msp) << "the host reads MSP as the core has it";
    EXPECT_GE(msp, 0x2001FF00u);
    EXPECT_LE(msp, 0x20020000u);
    for (std::uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(::testing::Message() << "tick " << i);
        EXPECT_EQ(b.word("tick_lr", i), kExcReturnThreadPsp);
        EXPECT_EQ(b.word("tick_control", i), kNpriv) << "SPSEL 0 in handler mode, nPRIV kept";
        EXPECT_EQ(b.word("tick_msp", i), msp);
        const std::uint32_t psp = b.word("tick_psp", i);
        EXPECT_GE(psp, stack_lo);
        EXPECT_LT(psp, stack_hi);
        EXPECT_EQ(psp % 8u, 0u);
    }
    for (std::uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(::testing::Message() << "call " << i);
        EXPECT_EQ(b.word("task_control", i), kNpriv | kSpsel) << "back in the unprivileged task";
        EXPECT_EQ(b.word("task_msp_read", i), 0u) << "MRS of MSP reads 0 when unprivileged";
        EXPECT_EQ(b.word("svc_lr", i), kExcReturnThreadPsp);
        EXPECT_EQ(b.word("svc_control", i), kNpriv);
        EXPECT_EQ(b.word("svc_msp", i), msp);
        EXPECT_EQ(b.word("svc_number", i), 7u);
        const std::uint32_t sp = b.word("task_sp", i);
        const std::uint32_t frame = (sp - 32u) & ~((sp & 4u) ? 4u : 0u);
        EXPECT_EQ(b.word("svc_psp", i), frame) << "the SVC frame right below the task's SP";
    }
    EXPECT_EQ(b.m.current_exception(), 0);
    EXPECT_EQ(b.m.special(Machine::Special::Control), kNpriv | kSpsel);
    EXPECT_EQ(b.m.special(Machine::Special::Psp), b.m.reg(13));
    // The handlers' SysTick reads are privileged; the task's one read is
    // not, and is said to be what faults on the core.
    EXPECT_EQ(b.m.diag().count("unprivileged-access"), 1u);
    EXPECT_EQ(b.m.diag().total(), 1u);
    // The host reading the system control space is no access of the task's.
    (void)b.m.read_u32(0xE000ED04u);
    EXPECT_EQ(b.m.diag().count("unprivileged-access"), 1u);
}

TEST_F(UnprivilegedTask, HostWritesBankedStackPointersWhateverTheMode) {
    ASSERT_TRUE(b.m.run_to("task", from_ms(1)));
    ASSERT_EQ(b.m.special(Machine::Special::Control), kNpriv | kSpsel);
    const std::uint32_t psp = b.m.reg(13);
    const std::uint32_t msp = b.m.special(Machine::Special::Msp);
    b.m.set_special(Machine::Special::Msp, 0x2001F000u);
    EXPECT_EQ(b.m.special(Machine::Special::Msp), 0x2001F000u);
    EXPECT_EQ(b.m.reg(13), psp) << "the task's stack stays in R13";
    b.m.set_special(Machine::Special::Psp, psp - 8u);
    EXPECT_EQ(b.m.reg(13), psp - 8u);
    EXPECT_EQ(b.m.special(Machine::Special::Psp), psp - 8u);
    b.m.set_special(Machine::Special::Psp, psp);
    b.m.set_special(Machine::Special::Msp, msp);
    EXPECT_EQ(b.m.special(Machine::Special::Control), kNpriv | kSpsel) << "mode left as it was";
    EXPECT_EQ(b.m.current_exception(), 0);
    // And the task runs on as before.
    ASSERT_TRUE(b.m.run_to("idle", from_ms(20)));
    EXPECT_FALSE(b.m.lockup());
    EXPECT_EQ(b.word("task_done"), 1u);
    EXPECT_EQ(b.word("tick_msp", 7), msp);
}

// ---------------------------------------------------------------- stores that fault

struct StoreCase {
    const char* name;
    std::uint32_t psp;         // a process stack for PendSV's frame, or 0
    std::uint32_t store_addr;  // a plain store, or 0
    bool busfault_on;
    int handler;  // exception the fault handler sees
    std::uint32_t cfsr;
    bool forced;
    const char* says;  // in the fault's description
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

const StoreCase kStoreCases[] = {
    {"FrameOntoFlash", 0x08000400u, 0, true, exc::BusFault, kStkerr, false, "0x080003E0 is flash"},
    {"FrameOntoFlashEscalates", 0x08000400u, 0, false, exc::HardFault, kStkerr, true,
     "0x080003E0 is flash"},
    {"FrameWhereNoMemoryIs", 0x30000100u, 0, true, exc::BusFault, kStkerr, false,
     "0x300000E0 is no memory there"},
    // Words 0-3 land in the last 16 bytes of SRAM, 4-7 beyond it.
    {"FrameAcrossTheEndOfSram", 0x20020010u, 0, true, exc::BusFault, kStkerr, false,
     "0x20020000 is no memory there"},
    {"StoreToFlash", 0, 0x08000100u, true, exc::BusFault, kPreciserr | kBfarvalid, false,
     "write to flash at 0x08000100"},
    {"StoreToFlashAliasEscalates", 0, 0x00000040u, false, exc::HardFault, kPreciserr | kBfarvalid,
     true, "write to flash at 0x00000040"},
};

class StoreFaults : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreFaults, FaultWithTheArchitecturesStatusBits) {
    const StoreCase& c = GetParam();
    Booted b("stacking");
    b.m.write_u32(b.m.symbol("psp_value"), c.psp);
    b.m.write_u32(b.m.symbol("store_addr"), c.store_addr);
    b.m.write_u32(b.m.symbol("busfault_on"), c.busfault_on ? 1u : 0u);
    const std::uint32_t flash_word = b.m.read_u32(0x080003E0u);
    b.m.run_for(from_ms(1));

    ASSERT_FALSE(b.m.lockup()) << b.m.lockup()->cause;
    ASSERT_TRUE(b.m.fault());
    EXPECT_NE(b.m.fault()->description.find(c.says), std::string::npos) << b.m.fault()->description;
    EXPECT_EQ(b.word("seen_exception"), static_cast<std::uint32_t>(c.handler));
    EXPECT_EQ(b.word("seen_cfsr"), c.cfsr);
    EXPECT_EQ(b.word("seen_hfsr"), c.forced ? kForced : 0u);
    if (c.psp != 0) {
        EXPECT_EQ(b.m.fault()->kind, "stacking-error");
        // The derived fault is entered with the frame's EXC_RETURN and the
        // process stack pointer moved as for a good push; PendSV waits.
        EXPECT_EQ(b.word("seen_lr"), kExcReturnThreadPsp);
        EXPECT_EQ(b.word("seen_psp"), c.psp - 32u);
        EXPECT_EQ(b.word("seen_icsr") & kPendsvset, kPendsvset);
        EXPECT_EQ(b.word("pendsv_ran"), 0u);
        EXPECT_EQ(b.m.read_u32(0x080003E0u), flash_word) << "flash takes no frame";
    } else {
        EXPECT_EQ(b.m.fault()->kind, "bus-fault");
        EXPECT_EQ(b.word("seen_bfar"), c.store_addr);
        EXPECT_EQ(b.word("store_done"), 0u) << "the fault is precise";
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, StoreFaults, ::testing::ValuesIn(kStoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreFaults, FrameWordsThatFallInSramAreWritten) {
    Booted b("stacking");
    b.m.write_u32(b.m.symbol("psp_value"), 0x20020010u);
    b.m.write_u32(b.m.symbol("busfault_on"), 1u);
    b.m.run_for(from_ms(1));
    // r0..r3 at 0x2001FFF0: r0 the stack pointer value, r2 PENDSVSET, r3 ICSR's address.
    EXPECT_EQ(b.m.read_u32(0x2001FFF0u), 0x20020010u);
    EXPECT_EQ(b.m.read_u32(0x2001FFF8u), kPendsvset);
    EXPECT_EQ(b.m.read_u32(0x2001FFFCu), 0xE000ED04u);
}

// A return whose frame cannot be popped: the fault is entered in place of
// the return, as by tail-chaining, with the failed return's EXC_RETURN.
TEST(StoreFaults, ReturnFromAFrameWhereNoMemoryIs) {
    for (const bool busfault_on : {true, false}) {
        SCOPED_TRACE(busfault_on ? "BusFault enabled" : "BusFault disabled");
        Booted b("stacking");
        b.m.write_u32(b.m.symbol("bad_return"), 1u);
        b.m.write_u32(b.m.symbol("busfault_on"), busfault_on ? 1u : 0u);
        b.m.run_for(from_ms(1));
        ASSERT_FALSE(b.m.lockup()) << b.m.lockup()->cause;
        ASSERT_TRUE(b.m.fault());
        EXPECT_EQ(b.m.fault()->kind, "unstacking-error");
        EXPECT_EQ(b.word("pendsv_ran"), 1u);
        EXPECT_EQ(b.word("seen_exception"),
                  static_cast<std::uint32_t>(busfault_on ? exc::BusFault : exc::HardFault));
        EXPECT_EQ(b.word("seen_cfsr"), kUnstkerr);
        EXPECT_EQ(b.word("seen_hfsr"), busfault_on ? 0u : kForced);
        EXPECT_EQ(b.word("seen_lr"), kExcReturnThreadPsp);
        EXPECT_EQ(b.word("seen_psp"), 0x30000000u) << "the frame is not popped";
        EXPECT_EQ(b.m.nvic().is_active(exc::PendSV), false);
    }
}

}  // namespace
}  // namespace tw
