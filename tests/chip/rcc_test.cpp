#include <gtest/gtest.h>

#include "chip/rcc.hpp"

namespace tw {
namespace {

TEST(Rcc, EnableBitsReadBackAndGate) {
    Diagnostics d;
    Rcc r(d);
    EXPECT_EQ(r.read(0x30, 4), 0u);
    EXPECT_FALSE(r.enabled(ClockBus::AHB1, rcc_bit::GPIOB));
    r.write(0x30, 4, 0x2);
    r.write(0x40, 4, 0x200002);
    EXPECT_TRUE(r.enabled(ClockBus::AHB1, rcc_bit::GPIOB));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, rcc_bit::TIM3));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, rcc_bit::I2C1));
    EXPECT_FALSE(r.enabled(ClockBus::APB1, rcc_bit::TIM2));
    EXPECT_EQ(r.read(0x40, 4), 0x200002u);
}

TEST(Rcc, ReservedEnableBitsReadZero) {
    Diagnostics d;
    Rcc r(d);
    r.write(0x30, 4, 0xFFFFFFFFu);
    EXPECT_EQ(r.read(0x30, 4), 0x0060109Fu);  // GPIOA..E, H, CRC, DMA1, DMA2
}

TEST(Rcc, ClockTreeStaysOnTheInternalOscillator) {
    Diagnostics d;
    Rcc r(d);
    EXPECT_EQ(r.read(0x00, 4) & 0x3u, 0x3u);  // HSION, HSIRDY
    r.write(0x08, 4, 0x2);                    // select the PLL
    EXPECT_EQ(d.count("clock-tree"), 1u);
}

}  // namespace
}  // namespace tw
