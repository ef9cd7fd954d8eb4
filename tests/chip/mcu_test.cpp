// The chip assembled from its description: each block at its RM0383 address
// behind its RCC enable bit, blocks without a model named on access, and an
// I2C bus reaching the block whose pins it is wired to.
#include "chip/mcu.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "chip/stm32f411.hpp"
#include "parts/pcf8574.hpp"

namespace tw {
namespace {

struct GateCase {
    const char* block;
    std::uint32_t reg;  // a register that reads back what is written
    std::uint32_t value;
    std::uint32_t enr;  // RCC enable register
    unsigned bit;
};

class McuClockGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(McuClockGates, IgnoredUntilTheEnableBitIsSet) {
    const auto c = GetParam();
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(c.reg, 4, c.value);
    EXPECT_EQ(m.bus().read(c.reg, 4), 0u);
    EXPECT_EQ(m.diag().count("unclocked"), 2u);
    m.bus().write(0x40023800u + c.enr, 4, 1u << c.bit);
    m.bus().write(c.reg, 4, c.value);
    EXPECT_EQ(m.bus().read(c.reg, 4), c.value);
    EXPECT_EQ(m.diag().count("unclocked"), 2u);
}

// RM0383 table 1 and 6.3.9 to 6.3.12.
INSTANTIATE_TEST_SUITE_P(
    Rm0383, McuClockGates,
    ::testing::Values(GateCase{"TIM4", 0x40000800u + 0x2C, 0x1234u, 0x40, 2},      // ARR
                      GateCase{"TIM5", 0x40000C00u + 0x2C, 0x12345678u, 0x40, 3},  // 32-bit ARR
                      GateCase{"USART1", 0x40011000u + 0x08, 0x8Bu, 0x44, 4},      // BRR
                      GateCase{"USART6", 0x40011400u + 0x08, 0x8Bu, 0x44, 5},
                      GateCase{"GPIOH", 0x40021C00u + 0x14, 0x3u, 0x30, 7},   // ODR
                      GateCase{"SYSCFG", 0x40013800u + 0x08, 0x7432u, 0x44, 14}),  // EXTICR1
    [](const auto& info) { return std::string(info.param.block); });

// Every block the chip description gives no model is on the bus by name
// (the list of what is not modelled names each of them).
TEST(Mcu, BlocksWithoutAModelAreNamed) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    std::vector<std::string> none;
    for (const auto& b : stm32f411::blocks()) {
        if (b.kind == stm32f411::Kind::None) {
            EXPECT_EQ(m.bus().read(b.base, 4), 0u) << b.name;
            none.emplace_back(b.name);
        }
    }
    ASSERT_GE(none.size(), 4u);
    ASSERT_EQ(m.diag().count("unmodelled-block"), none.size());
    const auto& w = m.diag().warnings();
    for (std::size_t i = 0; i < none.size(); ++i) {
        EXPECT_NE(w[i].message.find(none[i] + " (not modelled)"), std::string::npos)
            << w[i].message;
    }
    const auto list = Mcu::not_modelled();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().blocks, "Blocks without a model");
    EXPECT_EQ(list.back().reported, none);
    EXPECT_EQ(m.bus().read(0x40007400u, 4), 0u);  // reserved: no block there
    EXPECT_EQ(m.diag().count("unmapped-access"), 1u);
}

// A block without a model is named at its first access only; the others
// are counted, and a run of reads of one register from one place (a poll
// on a flag nothing sets) is said once.
TEST(Mcu, AnUnmodelledBlockIsNamedOnceCountedAndItsPollSaid) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    const std::uint32_t crc = stm32f411::block("CRC").base;
    for (std::uint64_t i = 1; i < Mcu::kUnmodelledPollReads; ++i) {
        EXPECT_EQ(m.bus().read(crc, 4), 0u);
    }
    EXPECT_EQ(m.diag().count("unmodelled-block"), 1u) << "named once";
    m.bus().read(crc + 4, 4);  // another register: the run starts again
    for (std::uint64_t i = 0; i < Mcu::kUnmodelledPollReads; ++i) {
        m.bus().read(crc, 4);
    }
    ASSERT_EQ(m.diag().count("unmodelled-block"), 2u);
    EXPECT_NE(m.diag().warnings()[1].message.find("polling CRC offset 0x000"), std::string::npos)
        << m.diag().warnings()[1].message;
    for (int i = 0; i < 5000; ++i) {
        m.bus().read(crc, 4);
    }
    m.bus().write(crc + 8, 4, 1);
    EXPECT_EQ(m.diag().count("unmodelled-block"), 2u) << "the poll said once";
    const auto uses = mcu.unmodelled_uses();
    ASSERT_EQ(uses.size(), 1u) << "only the touched block";
    EXPECT_EQ(uses[0].block, "CRC");
    EXPECT_EQ(uses[0].reads, 2 * Mcu::kUnmodelledPollReads + 5000);
    EXPECT_EQ(uses[0].writes, 1u);
}

// Each modelled block's declarations: a field whose setting is not modelled
// points at a feature its block lists, one the model reports.
TEST(Mcu, UnmodelledFieldsNameAReportedFeatureOfTheirBlock) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    unsigned fields = 0;
    for (const auto& b : stm32f411::blocks()) {
        const Peripheral* p = m.bus().find(b.base);
        if (b.kind == stm32f411::Kind::None || p == nullptr || p->registers() == nullptr) {
            continue;
        }
        const reg::BlockMap& map = p->registers()->map();
        for (const auto& r : map.registers) {
            for (const auto& f : r.fields) {
                if (f.unmodelled == nullptr) {
                    continue;
                }
                ++fields;
                bool listed = false;
                for (const auto* feature : map.features) {
                    listed = listed || feature == f.unmodelled;
                }
                EXPECT_TRUE(listed) << b.name << " " << r.name << "." << f.name;
                EXPECT_TRUE(f.unmodelled->reported) << b.name << " " << r.name << "." << f.name;
            }
        }
    }
    EXPECT_GE(fields, 20u);
}

// The list as the README shows it: one item per kind of block, lines of at
// most 78 columns, and every feature of every modelled block in it.
TEST(Mcu, TheListOfWhatIsNotModelledHasEveryFeature) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    const std::string text = Mcu::not_modelled_text();
    std::string flat;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        const std::string line = text.substr(from, nl - from);
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_TRUE(line.rfind("- ", 0) == 0 || line.rfind("  ", 0) == 0) << line;
        flat += (line.rfind("- ", 0) == 0 ? "\n" : " ") + line.substr(2);
        from = nl + 1;
    }
    for (const auto& b : stm32f411::blocks()) {
        const Peripheral* p = m.bus().find(b.base);
        if (b.kind == stm32f411::Kind::None || p == nullptr || p->registers() == nullptr) {
            continue;
        }
        for (const auto* f : p->registers()->map().features) {
            EXPECT_NE(flat.find(std::string(f->what)), std::string::npos) << b.name << ": " << f->what;
        }
    }
    EXPECT_NE(flat.find("\n**TIM2, TIM3, TIM4, TIM5**: "), std::string::npos) << flat;
    EXPECT_NE(flat.find("the registers DCR, DMAR"), std::string::npos) << flat;
    EXPECT_NE(flat.find("the register LCKR"), std::string::npos) << flat;
}

TEST(Mcu, AnI2cBusReachesTheBlockOfItsPins) {
    Machine m{stm32f411::kCoreLayout};
    I2cBus bus;
    // PB10 (AF4 I2C2_SCL) and PB11 (AF4 I2C2_SDA): I2C2, at 0x40005800.
    Mcu mcu(m, {{&bus, {'B', 10}, {'B', 11}}});
    EXPECT_EQ(&mcu.i2c("I2C2").bus(), &bus);
    EXPECT_NE(&mcu.i2c("I2C1").bus(), &bus) << "I2C1 runs on a bus of its own";
    EXPECT_NE(&mcu.i2c("I2C3").bus(), &bus);
    EXPECT_THROW(mcu.i2c("I2C4"), std::out_of_range);
    m.bus().write(0x40023840u, 4, 1u << 22);   // I2C2EN
    m.bus().write(0x40005800u + 0x04, 4, 16);  // CR2.FREQ
    EXPECT_EQ(m.bus().read(0x40005800u + 0x04, 4), 16u);
}

TEST(Mcu, AnI2cBusOnPinsNoBlockHasIsRefused) {
    Machine m{stm32f411::kCoreLayout};
    I2cBus bus;
    // PB8 carries I2C1_SCL, PB11 I2C2_SDA: no one block has both.
    EXPECT_THROW(Mcu(m, {{&bus, {'B', 8}, {'B', 11}}}), std::invalid_argument);
}

// Each I2C block reads through the pins the alternate-function table gives
// it (RM0383 table 1 and 37, datasheet table 9), on a pin pair other than
// the display's: the block's registers, clock gate, pins and event
// interrupt are its own.
struct I2cInstanceCase {
    const char* block;
    std::uint32_t base;
    unsigned rcc_bit;  // RCC_APB1ENR
    stm32f411::PinId scl;
    unsigned scl_af;
    stm32f411::PinId sda;
    unsigned sda_af;
    int ev_irq;
};

void PrintTo(const I2cInstanceCase& c, std::ostream* os) {
    *os << c.block;
}

class McuI2cInstances : public ::testing::TestWithParam<I2cInstanceCase> {
protected:
    static std::uint32_t port_base(char port) {
        return 0x40020000u + 0x400u * static_cast<std::uint32_t>(port - 'A');
    }
    // MODER = AF, OTYPER = open drain, AFRL/AFRH = af.
    static void route(Machine& m, stm32f411::PinId id, unsigned af) {
        const std::uint32_t b = port_base(id.port);
        const auto n = static_cast<unsigned>(id.pin);
        Bus& bus = m.bus();
        bus.write(b + 0x00, 4, (bus.read(b + 0x00, 4) & ~(3u << 2 * n)) | (2u << 2 * n));
        bus.write(b + 0x04, 4, bus.read(b + 0x04, 4) | (1u << n));
        const std::uint32_t afr = b + (n < 8 ? 0x20u : 0x24u);
        const unsigned sh = 4 * (n % 8);
        bus.write(afr, 4, (bus.read(afr, 4) & ~(0xFu << sh)) | (af << sh));
    }
    // Polls SR1 (offset 0x14) while simulated time runs.
    static bool wait_sr1(Machine& m, std::uint32_t base, std::uint32_t flag) {
        for (int i = 0; i < 10000; ++i) {
            if ((m.bus().read(base + 0x14, 4) & flag) != 0) {
                return true;
            }
            m.scheduler().run_until(m.scheduler().now() + 10 * kResetClockPeriod);
        }
        return false;
    }
};

TEST_P(McuI2cInstances, OneByteReadThroughItsPins) {
    const auto c = GetParam();
    Machine m{stm32f411::kCoreLayout};
    I2cBus bus;
    Pcf8574 pcf{"PCF8574", m.diag(), 0x20};
    pcf.set_external_low(0x81);
    bus.attach(pcf);
    Mcu mcu(m, {{&bus, c.scl, c.sda}});
    m.bus().write(0x40023830u, 4, 0x7u);             // GPIOA, B, C
    m.bus().write(0x40023840u, 4, 1u << c.rcc_bit);  // I2CxEN
    route(m, c.scl, c.scl_af);
    route(m, c.sda, c.sda_af);
    mcu.pin(c.scl).set_pull(true);
    mcu.pin(c.sda).set_pull(true);
    m.bus().write(c.base + 0x04, 4, 16 | (1u << 9));  // FREQ 16 MHz, ITEVTEN
    m.bus().write(c.base + 0x1C, 4, 80);              // 100 kHz
    m.bus().write(c.base + 0x20, 4, 17);
    m.bus().write(c.base + 0x00, 4, 1u);              // PE, ACK = 0
    m.bus().write(c.base + 0x00, 4, 1u | (1u << 8));  // START
    ASSERT_TRUE(wait_sr1(m, c.base, 1u << 0));        // SB
    EXPECT_TRUE(m.nvic().is_pending(16 + c.ev_irq)) << "event interrupt of this block";
    m.bus().write(c.base + 0x10, 4, 0x41);      // address 0x20, read
    ASSERT_TRUE(wait_sr1(m, c.base, 1u << 1));  // ADDR
    (void)m.bus().read(c.base + 0x18, 4);
    m.bus().write(c.base + 0x00, 4, 1u | (1u << 9));  // STOP
    ASSERT_TRUE(wait_sr1(m, c.base, 1u << 6));        // RxNE
    EXPECT_EQ(m.bus().read(c.base + 0x10, 4), 0x7Eu) << "P7 and P0 pulled low";
    EXPECT_EQ(pcf.bytes_read(), 1u);
    EXPECT_EQ(m.diag().total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rm0383, McuI2cInstances,
    ::testing::Values(I2cInstanceCase{"I2C1", 0x40005400u, 21, {'B', 6}, 4, {'B', 7}, 4, 31},
                      I2cInstanceCase{"I2C2", 0x40005800u, 22, {'B', 10}, 4, {'B', 3}, 9, 33},
                      I2cInstanceCase{"I2C3", 0x40005C00u, 23, {'A', 8}, 4, {'C', 9}, 4, 72},
                      I2cInstanceCase{
                          "I2C3_SDA_on_PB4", 0x40005C00u, 23, {'A', 8}, 4, {'B', 4}, 9, 72}),
    [](const auto& info) { return std::string(info.param.block); });

}  // namespace
}  // namespace tw

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40023800u;

// RCC reset registers (RM0383 6.3.5 to 6.3.8): a block goes back to its
// reset values when its bit is set and ignores writes until it is cleared.
struct HoldCase {
    const char* block;
    std::uint32_t reg, value, reset_value;
    std::uint32_t enr, rstr;
    unsigned bit;
};

class McuResetHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(McuResetHold, BlockHeldAtItsResetValues) {
    const auto c = GetParam();
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(kRcc + c.enr, 4, 1u << c.bit);
    m.bus().write(c.reg, 4, c.value);
    ASSERT_EQ(m.bus().read(c.reg, 4), c.value);
    m.bus().write(kRcc + c.rstr, 4, 1u << c.bit);
    EXPECT_EQ(m.bus().read(kRcc + c.rstr, 4), 1u << c.bit);
    EXPECT_EQ(m.bus().read(c.reg, 4), c.reset_value);
    m.bus().write(c.reg, 4, c.value);
    EXPECT_EQ(m.bus().read(c.reg, 4), c.reset_value) << "held: the write is ignored";
    EXPECT_EQ(m.diag().count("held-in-reset"), 1u);
    m.bus().write(kRcc + c.rstr, 4, 0);
    m.bus().write(c.reg, 4, c.value);
    EXPECT_EQ(m.bus().read(c.reg, 4), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Rm0383, McuResetHold,
    ::testing::Values(HoldCase{"TIM3", 0x40000400u + 0x2C, 1234u, 0xFFFFu, 0x40, 0x20, 1},  // ARR
                      HoldCase{"TIM5", 0x40000C00u + 0x2C, 99999u, 0xFFFFFFFFu, 0x40, 0x20, 3},
                      HoldCase{"USART1", 0x40011000u + 0x08, 0x8Bu, 0u, 0x44, 0x24, 4},  // BRR
                      HoldCase{"GPIOB", 0x40020400u + 0x00, 0x5u, 0x280u, 0x30, 0x10, 1}),
    [](const auto& info) { return std::string(info.param.block); });

// Every model takes its clock from the tree: HSE bypass 8 MHz, PLL M 8,
// N 336, P 4 (84 MHz), AHB /1, APB1 /2, APB2 /1, VOS scale 2, 2 wait states.
TEST(Mcu, ModelsFollowTheClockTree) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(kRcc + 0x40, 4, 1u << 28);                // PWREN
    m.bus().write(0x40007000u, 4, 2u << 14);                // PWR_CR.VOS = scale 2
    m.bus().write(0x40023C00u, 4, 2u);                      // FLASH_ACR.LATENCY = 2
    m.bus().write(kRcc + 0x00, 4, (1u << 0) | (1u << 18));  // HSION, HSEBYP
    m.bus().write(kRcc + 0x00, 4, (1u << 0) | (1u << 18) | (1u << 16));
    m.run_for(from_us(1));
    m.bus().write(kRcc + 0x04, 4, 8u | (336u << 6) | (1u << 16) | (1u << 22) | (7u << 24));
    m.bus().write(kRcc + 0x00, 4, m.bus().read(kRcc + 0x00, 4) | (1u << 24));  // PLLON
    m.bus().write(kRcc + 0x08, 4, (4u << 10) | 2u);
    m.run_for(from_us(200));
    EXPECT_EQ(m.bus().read(kRcc + 0x08, 4) & 0xCu, 0x8u) << "SWS = PLL";
    EXPECT_EQ(m.core_clock().hz, 84'000'000u);
    EXPECT_EQ(mcu.systick().clock().hz, 84'000'000u);
    EXPECT_EQ(mcu.timer("TIM3").clock().hz, 84'000'000u) << "2 x PCLK1";
    EXPECT_EQ(mcu.usart("USART2").clock().hz, 42'000'000u);
    EXPECT_EQ(mcu.usart("USART1").clock().hz, 84'000'000u) << "PCLK2";
    EXPECT_EQ(m.bus().read(0x40007004u, 4) & (1u << 14), 1u << 14) << "VOSRDY with the PLL on";
    EXPECT_EQ(m.diag().count("clock-tree"), 0u);
    // APB1 back to /1: 84 MHz is over its limit, and the timers run at PCLK1.
    m.bus().write(kRcc + 0x08, 4, 2u);
    EXPECT_EQ(mcu.usart("USART2").clock().hz, 84'000'000u);
    EXPECT_EQ(mcu.timer("TIM3").clock().hz, 84'000'000u);
    EXPECT_EQ(m.diag().count("clock-tree"), 1u);
}

// PWR_CR resets to VOS scale 2 (0x8000); FLASH_ACR reads back LATENCY,
// PRFTEN, ICEN, DCEN; the cache resets read 0; programming is reported.
TEST(Mcu, PowerAndFlashInterfaceRegisters) {
    Machine m{stm32f411::kCoreLayout};
    Mcu mcu(m);
    m.bus().write(kRcc + 0x40, 4, 1u << 28);
    EXPECT_EQ(m.bus().read(0x40007000u, 4), 0x8000u);
    EXPECT_EQ(m.bus().read(0x40007004u, 4) & (1u << 14), 0u) << "no VOSRDY with the PLL off";
    m.bus().write(0x40023C00u, 4, 0x1F03u);
    EXPECT_EQ(m.bus().read(0x40023C00u, 4), 0x0703u);
    EXPECT_EQ(mcu.flash_interface().latency(), 3u);
    EXPECT_EQ(m.bus().read(0x40023C10u, 4), 0x80000000u) << "FLASH_CR locked";
    m.bus().write(0x40023C04u, 4, 0x45670123u);  // KEYR
    EXPECT_EQ(m.diag().count("unmodelled-register"), 1u);
}

}  // namespace
}  // namespace tw
