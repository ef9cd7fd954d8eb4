// The chip assembled from its description: each block at its RM0383 address
// behind its RCC enable bit, blocks without a model named on access, and an
// I2C bus reaching the block whose pins it is wired to.
#include "chip/mcu.hpp"

#include <gtest/gtest.h>

#include <string>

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
    Machine m;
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
                      GateCase{"GPIOH", 0x40021C00u + 0x14, 0x3u, 0x30, 7}),  // ODR
    [](const auto& info) { return std::string(info.param.block); });

TEST(Mcu, BlocksWithoutAModelAreNamed) {
    Machine m;
    Mcu mcu(m);  // no I2C bus wired: I2C1 too is named only
    for (const std::uint32_t addr : {0x40010000u, 0x40013000u, 0x40005400u, 0x40026400u}) {
        EXPECT_EQ(m.bus().read(addr, 4), 0u);
    }
    ASSERT_EQ(m.diag().count("unmodelled-block"), 4u);
    const auto& w = m.diag().warnings();
    EXPECT_NE(w[0].message.find("TIM1 (not modelled)"), std::string::npos) << w[0].message;
    EXPECT_NE(w[1].message.find("SPI1 (not modelled)"), std::string::npos) << w[1].message;
    EXPECT_NE(w[2].message.find("I2C1 (not modelled)"), std::string::npos) << w[2].message;
    EXPECT_NE(w[3].message.find("DMA2 (not modelled)"), std::string::npos) << w[3].message;
    EXPECT_EQ(m.bus().read(0x40007400u, 4), 0u);  // reserved: no block there
    EXPECT_EQ(m.diag().count("unmapped-access"), 1u);
}

TEST(Mcu, AnI2cBusReachesTheBlockOfItsPins) {
    Machine m;
    I2cBus bus;
    // PB10 (AF4 I2C2_SCL) and PB11 (AF4 I2C2_SDA): I2C2, at 0x40005800.
    Mcu mcu(m, {{&bus, {'B', 10}, {'B', 11}}});
    EXPECT_EQ(&mcu.i2c("I2C2").bus(), &bus);
    EXPECT_THROW(mcu.i2c("I2C1"), std::out_of_range);
    m.bus().write(0x40023840u, 4, 1u << 22);   // I2C2EN
    m.bus().write(0x40005800u + 0x04, 4, 16);  // CR2.FREQ
    EXPECT_EQ(m.bus().read(0x40005800u + 0x04, 4), 16u);
}

TEST(Mcu, AnI2cBusOnPinsNoBlockHasIsRefused) {
    Machine m;
    I2cBus bus;
    // PB8 carries I2C1_SCL, PB11 I2C2_SDA: no one block has both.
    EXPECT_THROW(Mcu(m, {{&bus, {'B', 8}, {'B', 11}}}), std::invalid_argument);
}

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
    Machine m;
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
    Machine m;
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
    Machine m;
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
