// The exception model and fault handling of the core, against the ARMv7-M
// architecture, on purpose-built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include <unistd.h>

#include "chip/stm32f411.hpp"
#include "chip/systick.hpp"
#include "core/machine.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

using test::event_log;
using test::program_path;

struct Booted {
    ElfImage image;
    Machine m{stm32f411::kCoreLayout};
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

// Loading another image drops the translations of the one before: the new
// code runs, not what the emulator had translated at the same addresses.
TEST(Loading, ASecondImageRunsItsOwnCode) {
    Booted b("bitband");
    b.m.run_for(from_us(100));
    ASSERT_EQ(event_log(b.m), (std::vector<std::uint32_t>{1, 2}));
    const ElfImage other = ElfImage::load(program_path("preempt"));
    b.m.load(other);
    b.m.run_for(from_ms(1));
    const std::vector<std::uint32_t> expected{10, 20, 21, 11, 1, 20, 21, 10, 11, 2, 3, 10, 11, 4};
    EXPECT_EQ(event_log(b.m), expected);
}

// The core's memories are where the chip's layout puts them, of its sizes:
// a chip with half the SRAM has no memory past it, and an image that does
// not fit is refused naming the chip.
TEST(Loading, MemoriesFollowTheChipsLayout) {
    CoreLayout small = stm32f411::kCoreLayout;
    small.chip = "half-SRAM chip";
    small.sram.size /= 2;
    Machine m{small};
    const std::uint32_t last = small.sram.base + small.sram.size - 4;
    m.write_u32(last, 0x12345678u);
    EXPECT_EQ(m.read_u32(last), 0x12345678u);
    EXPECT_THROW(m.read_u32(last + 4), std::out_of_range);
    Machine full{stm32f411::kCoreLayout};
    full.write_u32(last + 4, 0x9ABCDEF0u);
    EXPECT_EQ(full.read_u32(last + 4), 0x9ABCDEF0u);
    // A flash too small for the program's code.
    CoreLayout tiny = small;
    tiny.flash.size = tiny.boot_alias.size = 1024;
    Machine t{tiny};
    try {
        t.load(ElfImage::load(program_path("latency")));  // 1.4 KiB of code
        ADD_FAILURE() << "an image larger than the flash was loaded";
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("half-SRAM chip's flash"), std::string::npos)
            << e.what();
    }
    EXPECT_NO_THROW(m.load(ElfImage::load(program_path("preempt"))));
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
    // The stacked return address (frame word 6) is the faulting load,
    // which follows other instructions in its block.
    EXPECT_EQ(b.m.fault()->pc, b.m.symbol("bad_load") & ~1u);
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

// Interrupt latency (ARMv7-M B1.5.6, Cortex-M4: 12 cycles from the request
// to the handler's first instruction when nothing else is in flight). A
// request that arrives while an instruction executes waits for it to end,
// never longer. The SysTick handler's first load reads SYST_CVR two cycles
// into the handler (after a 2-cycle literal load): the counter wrapped to 0
// at W, reloaded LOAD at W + 1 and counts down each cycle, so at W + j it
// reads LOAD - (j - 1) and the handler began L = LOAD - VAL - 1 cycles after
// the wrap.
//
// The request is moved across the main loop one cycle at a time: stopped at
// the loop's head, SysTick restarts (SYST_CVR written) with LOAD = 2000 + d,
// so the wrap falls d cycles further into the loop than for d = 0. Over as
// many requests as the loop has cycles, each instruction of n cycles (Cortex-M4
// TRM table 3-1) is in flight for n of them, which wait n - 1, n - 2, ..., 0
// cycles for it: a single-cycle instruction gives exactly 12, and the longest
// instruction's first cycle the longest latency.
struct LatencyCase {
    const char* name;
    std::uint32_t mode;  // the program's main loop
    const char* head;    // its first instruction
    // The loop's instructions: how many of them take how many cycles.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> body;
};

class InterruptLatency
    : public ::testing::TestWithParam<std::tuple<LatencyCase, bool /* fast-forward */>> {};

TEST_P(InterruptLatency, IsTwelveCyclesPlusTheRestOfTheInstructionInFlight) {
    const auto& [c, ff] = GetParam();
    constexpr std::uint32_t kCyccnt = 0xE0001004u, kBaseLoad = 2000;
    Booted b("latency");
    b.m.fast_forward = ff;
    b.m.write_u32(b.m.symbol("mode"), c.mode);
    SysTick systick(b.m.diag(), b.m.scheduler(), [&] { b.m.nvic().set_pending(exc::SysTick); });
    b.m.bus().attach(0xE000E010u, 0x10u, systick);
    const std::uint32_t head = b.m.symbol(c.head) & ~1u;
    const std::uint32_t handler_return = b.m.symbol("systick_handler_return") & ~1u;

    std::map<std::uint32_t, std::uint32_t> expected;  // latency -> requests
    std::uint32_t loop_cycles = 0;
    for (const auto& [count, cycles] : c.body) {
        loop_cycles += count * cycles;
        for (std::uint32_t wait = 0; wait < cycles; ++wait) {
            expected[12 + wait] += count;
        }
    }
    std::map<std::uint32_t, std::uint32_t> got;
    std::string figures;
    std::optional<std::uint32_t> handler_read;  // cycles from the wrap to its CYCCNT read
    b.m.add_breakpoint(head);
    for (std::uint32_t d = 0; d < loop_cycles; ++d) {
        ASSERT_EQ(b.m.run_for(from_ms(1)), EndReason::Breakpoint) << "request " << d;
        ASSERT_EQ(b.m.pc(), head);
        b.m.remove_breakpoint(head);
        const std::uint32_t load = kBaseLoad + d;
        const std::uint32_t cyc_head = b.m.read_u32(kCyccnt);
        b.m.write_u32(b.m.symbol("ticks"), 0);
        systick.write(0x4, 4, load);
        systick.write(0x8, 4, 0);
        // The wrap, the handler, and back to the loop's head.
        b.m.add_breakpoint(handler_return);
        ASSERT_EQ(b.m.run_for(from_ms(1)), EndReason::Breakpoint) << "request " << d;
        b.m.remove_breakpoint(handler_return);
        b.m.add_breakpoint(head);
        ASSERT_EQ(b.m.read_u32(b.m.symbol("ticks")), 1u) << "request " << d;
        const std::uint32_t latency = load - b.m.read_u32(b.m.symbol("tick_val")) - 1;
        ++got[latency];
        figures += std::to_string(latency) + " ";
        // The cycle counter agrees: the handler reads it a fixed number of
        // cycles after its first instruction, the wrap LOAD + 1 cycles after
        // the restart.
        const std::uint32_t read_at =
            b.m.read_u32(b.m.symbol("tick_cyc")) - cyc_head - load - 1 - latency;
        if (!handler_read) {
            handler_read = read_at;
        }
        EXPECT_EQ(read_at, *handler_read) << "request " << d;
    }
    RecordProperty("latencies", figures);
    EXPECT_EQ(got, expected) << figures;
    EXPECT_FALSE(b.m.fault());
}

// The taken branch back costs 3 (1 + refill 2). A load or store right after
// another pipelines with it: 1 cycle instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Core, InterruptLatency,
    ::testing::Combine(
        ::testing::Values(
            LatencyCase{"Nops", 0, "nops_loop", {{100, 1}, {1, 3}}},
            LatencyCase{"Loads", 1, "loads_loop", {{1, 2}, {99, 1}, {1, 3}}},
            LatencyCase{"Stores", 2, "stores_loop", {{1, 2}, {99, 1}, {1, 3}}},
            // UDIV takes 2 to 12 cycles by its operands; the core counts 7.
            LatencyCase{"Divides", 3, "divides_loop", {{50, 7}, {50, 1}, {1, 3}}},
            LatencyCase{"SquareRoots", 4, "square_roots_loop", {{50, 14}, {50, 1}, {1, 3}}}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "FastForward" : "Executed");
    });

// Host memory in use by this process (resident set), in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// An exception taken inside a block cuts the block at an instruction
// boundary. However often that happens, the board's host memory stays as it
// was: a cut must not leave a fresh translation of the block behind each
// time (it did, about 200 bytes a cut, until the emulator's code buffer
// filled after some 10^6 cuts and it crashed). SysTick every 200 cycles
// into a main loop of 100 loads: some 200,000 cuts.
TEST(BlockCuts, LeaveTheHostMemoryFlat) {
    Booted b("latency");
    b.m.write_u32(b.m.symbol("mode"), 1);  // loads
    SysTick systick(b.m.diag(), b.m.scheduler(), [&] { b.m.nvic().set_pending(exc::SysTick); });
    b.m.bus().attach(0xE000E010u, 0x10u, systick);
    b.m.run_for(from_ms(1));
    systick.write(0x4, 4, 199);  // SYST_RVR: a tick every 200 cycles
    systick.write(0x8, 4, 0);
    b.m.run_for(from_ms(100));  // the cut blocks are translated once
    const std::uint64_t ticks0 = b.m.exceptions_taken(exc::SysTick);
    const std::size_t before = resident_bytes();
    b.m.run_for(from_ms(2500));
    const std::size_t after = resident_bytes();
    const std::uint64_t ticks = b.m.exceptions_taken(exc::SysTick) - ticks0;
    EXPECT_GE(ticks, 199'000u);
    RecordProperty("growth_bytes", std::to_string(after - std::min(after, before)));
    EXPECT_LT(after, before + (4u << 20)) << (after - before) / ticks << " bytes per cut";
    EXPECT_FALSE(b.m.fault());
}

// The core's clock changes at the present time: cycles counted before keep
// the times they had, later ones take the new period (16 MHz: 62.5 ns,
// 100 MHz: 10 ns).
TEST(CoreClock, ChangeKeepsThePastAndTimesTheFuture) {
    Machine m{stm32f411::kCoreLayout};
    EXPECT_EQ(m.time_of(16), from_us(1));
    m.scheduler().run_until(from_us(1));  // the present: cycle 16
    m.set_core_clock(ClockRate::of(100'000'000));
    EXPECT_EQ(m.core_clock().period, 10'000u);
    EXPECT_EQ(m.time_of(16), from_us(1));
    EXPECT_EQ(m.time_of(116), from_us(2));
    EXPECT_EQ(m.cycle_at(from_us(2)), 116u);
    EXPECT_EQ(m.cycle_at(from_us(2) + 1), 117u) << "the first cycle at or after";
    EXPECT_EQ(m.cycle_during(from_us(2) + 9'999), 116u);
    EXPECT_EQ(m.cycle_at(kNever), kNever);
}

}  // namespace
}  // namespace tw
