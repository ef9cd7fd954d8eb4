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
