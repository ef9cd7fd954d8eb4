#include <gtest/gtest.h>

#include "chip/rcc.hpp"

namespace tw {
namespace {

TEST(Rcc, EnableBitsReadBackAndGate) {
    Diagnostics d;
    Rcc r(d);
    EXPECT_EQ(r.read(0x30, 4), 0u);
    // AHB1ENR.GPIOBEN is bit 1; APB1ENR.TIM2EN bit 0, TIM3EN bit 1, I2C1EN bit 21.
    EXPECT_FALSE(r.enabled(ClockBus::AHB1, 1));
    r.write(0x30, 4, 0x2);
    r.write(0x40, 4, 0x200002);
    EXPECT_TRUE(r.enabled(ClockBus::AHB1, 1));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, 1));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, 21));
    EXPECT_FALSE(r.enabled(ClockBus::APB1, 0));
    EXPECT_EQ(r.read(0x40, 4), 0x200002u);
}

TEST(Rcc, ReservedEnableBitsReadZero) {
    Diagnostics d;
    Rcc r(d);
    r.write(0x30, 4, 0xFFFFFFFFu);
    EXPECT_EQ(r.read(0x30, 4), 0x0060109Fu);  // GPIOA..E, H, CRC, DMA1, DMA2
}

// Every enable register holds exactly the bits RM0383 6.3.9 to 6.3.12 give it.
TEST(Rcc, EnableRegistersHoldTheirBlocksBits) {
    struct Case {
        std::uint32_t offset, bits;
    };
    for (const Case c : {Case{0x30, 0x0060109Fu}, Case{0x34, 0x00000080u}, Case{0x40, 0x10E2C80Fu},
                         Case{0x44, 0x00177931u}}) {
        Diagnostics d;
        Rcc r(d);
        r.write(c.offset, 4, 0xFFFFFFFFu);
        EXPECT_EQ(r.read(c.offset, 4), c.bits) << std::hex << "offset 0x" << c.offset;
    }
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
