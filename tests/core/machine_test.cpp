// The exception model and fault handling of the core, against the ARMv7-M
// architecture, on purpose-built programs.
#include <gtest/gtest.h>

#include "core/machine.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

using test::event_log;
using test::program_path;

struct Booted {
    ElfImage image;
    Machine m;
    explicit Booted(const std::string& name) : image(ElfImage::load(program_path(name))) {
        m.load(image);
    }
};

TEST(ExceptionModel, MoreUrgentPreemptsLessUrgentNotTheOtherWay) {
    Booted b("preempt");
    b.m.run_for(from_ms(1));
    // IRQ0 (0x80) pends IRQ1 (0x00): IRQ1 runs inside IRQ0 (10 20 21 11).
    // IRQ1 pends IRQ0: IRQ0 waits until IRQ1 returns (20 21 10 11).
    // With PRIMASK set the pended IRQ0 waits until cpsie (3, then 10 11, 4).
    const std::vector<std::uint32_t> expected{10, 20, 21, 11, 1, 20, 21, 10, 11, 2, 3, 10, 11, 4};
    EXPECT_EQ(event_log(b.m), expected);
    EXPECT_EQ(b.m.exceptions_taken(exc::FirstIrq + 0), 3u);
    EXPECT_EQ(b.m.exceptions_taken(exc::FirstIrq + 1), 2u);
    EXPECT_EQ(b.m.current_exception(), 0);
    EXPECT_FALSE(b.m.fault());
    EXPECT_EQ(b.m.nvic().active_count(), 0);
}

TEST(ExceptionModel, StackPointerIsRestoredAfterNestedHandlers) {
    Booted b("preempt");
    const std::uint32_t sp0 = b.m.reg(13);
    b.m.run_for(from_ms(1));
    EXPECT_EQ(b.m.reg(13), sp0);
}

TEST(ExceptionModel, FloatingPointRegistersSurviveAHandlerThatUsesThem) {
    Booted b("fpframe");
    b.m.run_for(from_ms(1));
    const std::uint32_t out = b.m.symbol("out");
    EXPECT_EQ(b.m.read_f32(out + 0), 1.25f);
    EXPECT_EQ(b.m.read_f32(out + 4), -7.5f);
    EXPECT_EQ(b.m.read_f32(out + 8), 100.0f);
    EXPECT_EQ(b.m.read_f32(out + 12), 0.0625f);
    // The handler really ran and computed with s0/s1 (0 * 3.5 + 1, then * 2).
    EXPECT_EQ(b.m.read_f32(b.m.symbol("handler_sum")), 3.0f);
    EXPECT_EQ(b.m.exceptions_taken(exc::FirstIrq), 1u);
}

struct FaultCase {
    const char* program;
    const char* kind;
    std::uint32_t cfsr_bit;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndInTheDefaultHandlerAndAreReportedAsLockup) {
    const auto& c = GetParam();
    Booted b(c.program);
    const EndReason r = b.m.run_for(from_ms(1));
    EXPECT_EQ(r, EndReason::Lockup);
    ASSERT_TRUE(b.m.fault());
    EXPECT_EQ(b.m.fault()->kind, c.kind);
    ASSERT_TRUE(b.m.lockup());
    EXPECT_EQ(b.m.lockup()->exception, exc::HardFault);
    EXPECT_EQ(b.m.lockup()->handler, "default_handler");
    EXPECT_EQ(b.m.lockup()->pc, b.m.symbol("default_handler") & ~1u);
    EXPECT_NE(b.m.lockup()->cause.find(b.m.fault()->description), std::string::npos);
    // Escalated: the configurable fault handlers are disabled at reset.
    EXPECT_TRUE(b.m.nvic().hfsr() & fault::HFSR_FORCED);
    EXPECT_TRUE(b.m.nvic().cfsr() & c.cfsr_bit);
    // The instruction after the fault never ran.
    EXPECT_EQ(event_log(b.m), std::vector<std::uint32_t>{1});
    // Time still passes while the core spins.
    EXPECT_GE(b.m.now(), from_ms(1));
}

INSTANTIATE_TEST_SUITE_P(Core, Faults,
                         ::testing::Values(FaultCase{"badaccess", "bus-fault", fault::PRECISERR},
                                           FaultCase{"udf", "undefined-instruction",
                                                     fault::UNDEFINSTR},
                                           FaultCase{"fpuoff", "no-coprocessor", fault::NOCP}),
                         [](const auto& info) { return std::string(info.param.program); });

TEST(ExceptionModel, FaultFrameHoldsTheFaultingInstruction) {
    Booted b("badaccess");
    b.m.run_for(from_ms(1));
    ASSERT_TRUE(b.m.fault());
    // The stacked return address (frame word 6) is the faulting load.
    const std::uint32_t sp = b.m.reg(13);
    EXPECT_EQ(b.m.read_u32(sp + 24), b.m.fault()->pc);
    EXPECT_EQ(b.m.nvic().cfsr() & fault::BFARVALID, fault::BFARVALID);
}

TEST(ExceptionModel, FpuOffIsAWarningAsWell) {
    Booted b("fpuoff");
    b.m.run_for(from_ms(1));
    EXPECT_EQ(b.m.diag().count("fpu-off"), 1u);
}

TEST(Calls, HostCallReturnsWithResult) {
    Booted b("preempt");
    // default_handler never returns: the call must end on its budget.
    const auto r = b.m.call("default_handler", {}, 1000);
    EXPECT_FALSE(r.returned);
    EXPECT_GE(r.end - r.start, 1000u);
}

TEST(Determinism, SameProgramSameCycles) {
    Booted a("preempt"), b("preempt");
    a.m.run_for(from_ms(2));
    b.m.run_for(from_ms(2));
    EXPECT_EQ(a.m.cycles(), b.m.cycles());
    EXPECT_EQ(a.m.instructions(), b.m.instructions());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(Calls, IntegerArgumentsInRegistersAndOnTheStack) {
    Booted b("calls");
    b.m.run_for(1000);  // FPU on, spinning in its loop
    const auto r = b.m.call("sum5", {1u, 10u, 100u, 1000u, 10000u});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 1u + 20u + 300u + 4000u + 50000u);
    EXPECT_GT(r.end, r.start);
}

TEST(Calls, FloatArgumentsAndResultInFpRegisters) {
    Booted b("calls");
    b.m.run_for(1000);
    const auto r = b.m.call("scale", {2.5f, 7u});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.s0, 17.5f);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

class RegisterFile final : public Peripheral {
public:
    explicit RegisterFile(Diagnostics& d) : Peripheral(d) {}
    std::string_view name() const override { return "test block"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return lane(regs[(offset / 4) % 8], offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        auto& r = regs[(offset / 4) % 8];
        r = merge(r, offset, size, value);
    }
    std::uint32_t regs[8] = {};
};

TEST(SystemBlocks, BitBandAliasesAndTheCycleCounter) {
    Booted b("bitband");
    RegisterFile block(b.m.diag());
    b.m.bus().attach(0x40000000u, 0x400u, block);
    b.m.run_for(from_us(100));
    EXPECT_EQ(test::event_log(b.m), (std::vector<std::uint32_t>{1, 2}));
    // 0x10 with bit 4 cleared, bits 0 and 31 set through the alias.
    EXPECT_EQ(b.m.read_u32(b.m.symbol("word")), 0x80000001u);
    EXPECT_EQ(b.m.read_u32(b.m.symbol("alias_read")), 1u);
    // Bit 1 of the byte at offset 0x11 is bit 9 of the register at 0x10.
    EXPECT_EQ(block.regs[4], 0x201u);
    // From the first CYCCNT load to the second: the load itself (1, it
    // pipelines behind a store), movs (1), 100 subs (1 each), 99 taken bne
    // (1 + 2) and the last one falling through (1): 400 cycles. Each
    // register access is timed at its own instruction.
    EXPECT_EQ(b.m.read_u32(b.m.symbol("cycles_loop")), 400u);
    EXPECT_EQ(b.m.diag().total(), 0u);
}

}  // namespace
}  // namespace tw
