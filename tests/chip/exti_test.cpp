// EXTI (RM0383 chapter 10) and SYSCFG's line multiplexers (chapter 7)
// against the manual: edge selection, masks, the software trigger, the
// write-1-to-clear pending register, which NVIC interrupt each line raises,
// and the lines following the pins EXTICR selects on the assembled chip.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "chip/exti.hpp"
#include "chip/mcu.hpp"
#include "chip/stm32f411.hpp"
#include "support/irq_sink.hpp"

namespace tw {
namespace {

// RM0383 10.3: offsets.
constexpr std::uint32_t IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14;

// A bare Exti joined to a recording interrupt sink, with no pins and no bus: the tests play the
// pins through set_line and the processor through read and write. Members are built in declaration
// order, so diag and irqs have to stay above exti, whose constructor takes both, and sched above
// irqs.
class ExtiTest : public ::testing::Test {
protected:
    ExtiTest() : exti(diag, irqs, irq_table()) {}
    static std::array<int, Exti::kLines> irq_table() {
        std::array<int, Exti::kLines> t{};
        for (int l = 0; l < Exti::kLines; ++l) {
            // The table comes from the chip's own mapping, so the interrupt numbers written out in
            // IrqCase check exti_irq as well as the model's use of the table.
            t[static_cast<std::size_t>(l)] = stm32f411::exti_irq(l);
        }
        return t;
    }
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    Exti exti;
};

struct TriggerCase {
    const char* name;
    bool rtsr, ftsr, imr;
    bool rising;  // the edge given
    bool pending;
};
void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtiTriggers : public ExtiTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(ExtiTriggers, SelectedEdgeOnAnUnmaskedLineSetsPending) {
    const auto c = GetParam();
    const std::uint32_t bit = 1u << 3;
    // Done while no trigger is selected. For a falling case this step is itself a rising edge:
    // with RTSR already set and the line unmasked, BothOnFalling would find PR set before the edge
    // under test.
    exti.set_line(3, !c.rising);  // the level before the edge
    exti.write(RTSR, 4, c.rtsr ? bit : 0);
    exti.write(FTSR, 4, c.ftsr ? bit : 0);
    exti.write(IMR, 4, c.imr ? bit : 0);
    exti.set_line(3, c.rising);
    // Traced for FallingOnFalling: the line goes high unseen, FTSR and IMR become 0x8, the line
    // goes low and PR reads 0x8. MaskedLine expects 0, so the mask keeps a pin edge out of PR, not
    // just away from the NVIC.
    EXPECT_EQ(exti.read(PR, 4), c.pending ? bit : 0u);
    EXPECT_EQ(irqs.level[9], c.pending);  // EXTI3
}

INSTANTIATE_TEST_SUITE_P(
    Rm0383, ExtiTriggers,
    ::testing::Values(TriggerCase{"RisingOnRising", true, false, true, true, true},
                      TriggerCase{"RisingIgnoresFalling", true, false, true, false, false},
                      TriggerCase{"FallingOnFalling", false, true, true, false, true},
                      TriggerCase{"FallingIgnoresRising", false, true, true, true, false},
                      TriggerCase{"BothOnRising", true, true, true, true, true},
                      TriggerCase{"BothOnFalling", true, true, true, false, true},
                      TriggerCase{"NoTriggerSelected", false, false, true, true, false},
                      TriggerCase{"MaskedLine", true, true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct IrqCase {
    int line;
    int irq;  // RM0383 table 37
};
void PrintTo(const IrqCase& c, std::ostream* os) {
    *os << "Line" << c.line;
}

class ExtiIrqs : public ExtiTest, public ::testing::WithParamInterface<IrqCase> {};

// The request is made through SWIER because it works alike for each line, including 16 and above,
// which no GPIO pin feeds.
TEST_P(ExtiIrqs, EachLineRaisesItsVectorUntilPrIsCleared) {
    const auto c = GetParam();
    const std::uint32_t bit = 1u << c.line;
    exti.write(IMR, 4, bit);
    exti.write(SWIER, 4, bit);
    EXPECT_EQ(exti.read(PR, 4), bit);
    // One change and no more: a request must not touch a second interrupt. It is an ASSERT because
    // the next checks index changes[0].
    ASSERT_EQ(irqs.changes.size(), 1u);
    EXPECT_EQ(irqs.changes[0].irq, c.irq);
    EXPECT_TRUE(irqs.changes[0].level);
    exti.write(PR, 4, bit);  // write 1 to clear
    EXPECT_EQ(exti.read(PR, 4), 0u);
    EXPECT_EQ(exti.read(SWIER, 4), 0u);  // cleared with the pending bit
    EXPECT_FALSE(irqs.level[c.irq]);
}

// Lines that share an interrupt are sampled at both ends of their group: 5 and 9 give 23, 10 and
// 15 give 40. The lines above 15 have an interrupt each.
INSTANTIATE_TEST_SUITE_P(Rm0383, ExtiIrqs,
                         ::testing::Values(IrqCase{0, 6}, IrqCase{1, 7}, IrqCase{2, 8},
                                           IrqCase{3, 9}, IrqCase{4, 10}, IrqCase{5, 23},
                                           IrqCase{9, 23}, IrqCase{10, 40}, IrqCase{13, 40},
                                           IrqCase{15, 40}, IrqCase{16, 1}, IrqCase{17, 41},
                                           IrqCase{18, 42}, IrqCase{21, 2}, IrqCase{22, 3}),
                         [](const auto& info) { return "Line" + std::to_string(info.param.line); });

TEST_F(ExtiTest, SharedVectorStaysUpWhileAnyOfItsLinesIsPending) {
    exti.write(IMR, 4, (1u << 5) | (1u << 7));
    exti.write(SWIER, 4, (1u << 5) | (1u << 7));
    EXPECT_TRUE(irqs.level[23]);
    exti.write(PR, 4, 1u << 5);
    EXPECT_TRUE(irqs.level[23]);  // line 7 still pending
    exti.write(PR, 4, 1u << 7);
    EXPECT_FALSE(irqs.level[23]);
}

TEST_F(ExtiTest, SoftwareTriggerNeedsAZeroToOneWriteOnAnUnmaskedLine) {
    // The bit is stored in SWIER although the mask stops the request. That is why unmasking and
    // writing 1 again does nothing below: 1 over 1 is no transition, and software has to write 0
    // first.
    exti.write(SWIER, 4, 1u << 2);  // masked: no pending bit
    EXPECT_EQ(exti.read(PR, 4), 0u);
    exti.write(IMR, 4, 1u << 2);
    exti.write(SWIER, 4, 1u << 2);  // already 1: no new request
    EXPECT_EQ(exti.read(PR, 4), 0u);
    exti.write(SWIER, 4, 0);
    exti.write(SWIER, 4, 1u << 2);
    EXPECT_EQ(exti.read(PR, 4), 1u << 2);
    // Of the three writes of 1, just the last made a request, and the counter agrees with PR.
    EXPECT_EQ(exti.requests(2), 1u);
}

TEST_F(ExtiTest, PendingRegisterIsWriteOneToClear) {
    exti.write(IMR, 4, 0x3u);
    exti.write(SWIER, 4, 0x3u);
    exti.write(PR, 4, 0);  // zeros leave the bits
    EXPECT_EQ(exti.read(PR, 4), 0x3u);
    // 0x3 with bit 1 written as 1 leaves 0x1. The byte is taken as a clear mask and not as the new
    // content, which would have left 0x2.
    exti.write(PR, 1, 0x2u);  // a byte write clears only what it writes as 1
    EXPECT_EQ(exti.read(PR, 4), 0x1u);
}

// The interrupt level follows PR and IMR together. Masking lowers it without losing the pending
// bit, so unmasking raises it again with no new edge.
TEST_F(ExtiTest, MaskingAPendingLineDropsTheRequestButKeepsPr) {
    exti.write(IMR, 4, 1u << 0);
    exti.write(SWIER, 4, 1u << 0);
    exti.write(IMR, 4, 0);
    EXPECT_FALSE(irqs.level[6]);
    EXPECT_EQ(exti.read(PR, 4), 1u << 0);
    exti.write(IMR, 4, 1u << 0);
    EXPECT_TRUE(irqs.level[6]);
}

TEST_F(ExtiTest, LinesTheF411LacksAreReservedBits) {
    for (const std::uint32_t reg : {IMR, EMR, RTSR, FTSR}) {
        exti.write(reg, 4, 0xFFFFFFFFu);
        // Bits 0 to 18 are 0x0007FFFF and bits 21 and 22 are 0x00600000, together 0x0067FFFF; the
        // reserved bits read back as 0 after all ones are written.
        EXPECT_EQ(exti.read(reg, 4), 0x0067FFFFu) << "offset " << reg;  // lines 0..18, 21, 22
    }
}

// Events (RM0383 10.2.3, 10.3.2, 10.3.5): a selected edge on a line whose
// EMR bit is set sends one event pulse to the core and sets no pending bit;
// a 0 -> 1 write of SWIER does the same; the interrupt side is independent.
struct EventCase {
    const char* name;
    std::uint32_t imr, emr;
    bool by_software;  // SWIER instead of an edge
    unsigned events;
    bool pending;
};
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtiEvents : public ExtiTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ExtiEvents, AnUnmaskedEventLineSendsOnePulsePerTriggerAndSetsNoPendingBit) {
    const auto c = GetParam();
    const std::uint32_t bit = 1u << 13;
    unsigned pulses = 0;
    exti.on_event = [&pulses] { ++pulses; };
    exti.set_line(13, true);
    exti.write(FTSR, 4, bit);
    exti.write(IMR, 4, c.imr);
    exti.write(EMR, 4, c.emr);
    if (c.by_software) {
        exti.write(SWIER, 4, bit);
        exti.write(SWIER, 4, bit);  // 1 -> 1: no second trigger
    } else {
        exti.set_line(13, false);  // falling: selected
        exti.set_line(13, true);   // rising: not selected
    }
    EXPECT_EQ(pulses, c.events);
    EXPECT_EQ(exti.events(13), c.events);
    EXPECT_EQ(exti.read(PR, 4), c.pending ? bit : 0u);
    EXPECT_EQ(irqs.level[40], c.pending);  // EXTI15_10
    EXPECT_EQ(diag.total(), 0u) << "EMR is modelled: nothing to warn about";
}

INSTANTIATE_TEST_SUITE_P(
    Rm0383, ExtiEvents,
    ::testing::Values(EventCase{"EventOnly", 0, 1u << 13, false, 1, false},
                      EventCase{"InterruptOnly", 1u << 13, 0, false, 0, true},
                      EventCase{"Both", 1u << 13, 1u << 13, false, 1, true},
                      EventCase{"OtherLineUnmasked", 1u << 12, 1u << 12, false, 0, false},
                      EventCase{"SoftwareEvent", 0, 1u << 13, true, 1, false},
                      EventCase{"SoftwareBoth", 1u << 13, 1u << 13, true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- on the chip

// RCC, SYSCFG and EXTI addresses (RM0383 table 1, 6.3.12, 7.2, 10.3).
constexpr std::uint32_t RCC_AHB1ENR = 0x40023830u, RCC_APB2ENR = 0x40023844u;
constexpr std::uint32_t SYSCFG = 0x40013800u, EXTI = 0x40013C00u;
constexpr std::uint32_t GPIO_MODER = 0x00;
// Ports lie 0x400 apart: 'A' gives 0x40020000 and 'H', in slot 7, gives 0x40021C00.
constexpr std::uint32_t gpio_base(char port) {
    return 0x40020000u + 0x400u * static_cast<std::uint32_t>(port == 'H' ? 7 : port - 'A');
}

struct MuxCase {
    char port;
    int line;
    std::uint32_t code;  // EXTIx[3:0]
};
void PrintTo(const MuxCase& c, std::ostream* os) {
    *os << "P" << c.port << c.line;
}

class ExtiOnTheChip : public ::testing::TestWithParam<MuxCase> {
protected:
    ExtiOnTheChip() : mcu(m) {
        m.bus().write(RCC_AHB1ENR, 4, 0x9Fu);     // GPIOA..E, H
        m.bus().write(RCC_APB2ENR, 4, 1u << 14);  // SYSCFGEN
    }
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu;
};

TEST_P(ExtiOnTheChip, TheLineFollowsThePinExticrSelects) {
    const auto c = GetParam();
    // Four lines share a register, four bits each. For PC13 this is SYSCFG + 0x08 + 12 = SYSCFG +
    // 0x14 with shift 4, and code 2 is written as 0x20. The other three fields become 0, port A.
    const std::uint32_t exticr = SYSCFG + 0x08 + 4u * static_cast<std::uint32_t>(c.line / 4);
    const unsigned shift = 4u * static_cast<unsigned>(c.line % 4);
    const std::uint32_t bit = 1u << c.line;
    m.bus().write(exticr, 4, c.code << shift);
    m.bus().write(EXTI + FTSR, 4, bit);
    m.bus().write(EXTI + IMR, 4, bit);
    // The same pin of another port does nothing.
    const char other = c.port == 'A' ? 'B' : 'A';
    // With just FTSR set, high then low gives one edge that could count.
    mcu.pin({other, c.line}).drive(true);
    mcu.pin({other, c.line}).drive(false);
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), 0u);
    mcu.pin({c.port, c.line}).drive(true);
    mcu.pin({c.port, c.line}).drive(false);
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), bit);
    // is_pending takes an exception number, which is the interrupt number plus 16.
    EXPECT_TRUE(m.nvic().is_pending(16 + stm32f411::exti_irq(c.line)));
}

// RM0383 7.2.3-7.2.6: 0000 PA, 0001 PB, 0010 PC, 0011 PD, 0100 PE, 0111 PH.
INSTANTIATE_TEST_SUITE_P(Rm0383, ExtiOnTheChip,
                         ::testing::Values(MuxCase{'A', 0, 0}, MuxCase{'B', 1, 1},
                                           MuxCase{'C', 13, 2}, MuxCase{'D', 2, 3},
                                           MuxCase{'E', 7, 4}, MuxCase{'H', 1, 7},
                                           MuxCase{'C', 4, 2}, MuxCase{'B', 15, 1}),
                         [](const auto& info) {
                             // Starting from a std::string makes + append the port letter; a
                             // literal plus a char would be pointer arithmetic.
                             return std::string("P") + info.param.port +
                                    std::to_string(info.param.line);
                         });

TEST(ExtiOnTheChipGates, WithSyscfgUnclockedTheLinesStayOnPortA) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(RCC_AHB1ENR, 4, 0x7u);
    m.bus().write(SYSCFG + 0x14, 4, 2u << 4);  // EXTI13 = PC, but SYSCFG is not clocked
    m.bus().write(EXTI + FTSR, 4, 1u << 13);
    m.bus().write(EXTI + IMR, 4, 1u << 13);
    mcu.pin({'C', 13}).drive(true);
    mcu.pin({'C', 13}).drive(false);
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), 0u);
    mcu.pin({'A', 13}).drive(false);  // PA13 (SWDIO, pulled up at reset) pulled low
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), 1u << 13);
}

TEST(ExtiOnTheChipGates, AnAnalogPinReadsLowToItsLine) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(RCC_AHB1ENR, 4, 0x1u);
    m.bus().write(EXTI + FTSR, 4, 1u << 4);
    m.bus().write(EXTI + IMR, 4, 1u << 4);
    mcu.pin({'A', 4}).drive(true);
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), 0u);
    m.bus().write(gpio_base('A') + GPIO_MODER, 4, 3u << 8);  // PA4 analog: the trigger is off
    EXPECT_EQ(m.bus().read(EXTI + PR, 4), 1u << 4);          // seen as a fall
}

TEST(SyscfgLeftOut, RemapAndAdc1dc2WarnOnceNamingTheFeature) {
    Diagnostics diag;
    Syscfg s(diag);
    s.write(0x00, 4, 1);  // MEM_MODE = 01: system flash at 0
    // The second remap value adds no warning, so the total of two is one for each feature, in the
    // order first written.
    s.write(0x00, 4, 3);
    s.write(0x04, 4, 1u << 16);
    ASSERT_EQ(diag.count("syscfg-unmodelled"), 2u);
    EXPECT_NE(diag.warnings()[0].message.find("memory remap (MEM_MODE)"), std::string::npos);
    EXPECT_NE(diag.warnings()[1].message.find("ADC1DC2"), std::string::npos);
    EXPECT_EQ(s.read(0x00, 4), 3u);  // kept
    s.write(0x20, 4, 1);             // CMPCR: CMP_PD
    // 0x101 is CMP_PD plus READY, which the model sets by itself. The next write has bit 0 clear,
    // so READY goes too, and writing 1 to READY does not bring it back.
    EXPECT_EQ(s.read(0x20, 4), 0x101u);
    s.write(0x20, 4, 1u << 8);  // READY is read-only
    EXPECT_EQ(s.read(0x20, 4), 0u);
}

// What the SYSCFG model reports is what its declarations list, feature by
// feature (EXTI reports none: what it leaves out has no register to set up).
TEST(LeftOutList, ExtiAndSyscfgReportWhatTheirDeclarationsList) {
    for (const auto* f : exti_reg::kFeatures) {
        EXPECT_FALSE(f->reported) << f->what;
    }
    Diagnostics diag;
    Syscfg s(diag);
    s.write(0x00, 4, 1);        // MEM_MODE = 01
    s.write(0x04, 4, 1u << 16);  // ADC1DC2
    std::vector<std::string> reported, warned;
    for (const auto* f : syscfg_reg::kFeatures) {
        if (f->reported) {
            reported.emplace_back(f->what);
        }
    }
    for (const auto& w : diag.warnings()) {
        for (const auto* f : syscfg_reg::kFeatures) {
            if (w.message.rfind(fmt::format("SYSCFG: {} not modelled", f->what), 0) == 0) {
                warned.emplace_back(f->what);
            }
        }
    }
    EXPECT_EQ(warned, reported);
    EXPECT_EQ(warned, (std::vector<std::string>{"memory remap (MEM_MODE)", "ADC1DC2"}));
}

}  // namespace
}  // namespace tw
