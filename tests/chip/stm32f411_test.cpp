// The chip description against RM0383 (memory map, RCC bits, vector table)
// and the STM32F411xC/E datasheet's alternate-function table; the signal
// routing through that table on GPIO ports.
#include "chip/stm32f411.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chip/gpio.hpp"
#include "chip/pins.hpp"

namespace tw {
namespace {

using stm32f411::PinId;

// One expected row per block. An interrupt number of -1 marks an unused slot, and the two slots
// are compared separately, so their order counts: DMA2 must give 56 then 57.
struct BlockCase {
    const char* name;
    std::uint32_t base;
    ClockBus bus;
    // Bit number within the clock enable register of `bus`, so it is unique only together with the
    // bus: GPIOH on AHB1 and USB_OTG_FS on AHB2 both have 7.
    int rcc_bit;
    int irq0, irq1;
};

class ChipBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ChipBlocks, AddressBusClockBitAndInterrupts) {
    const auto c = GetParam();
    // Bound by reference because the last check compares addresses: block() and block_at() must
    // both lead to the same table entry, not to equal copies.
    const auto& b = stm32f411::block(c.name);
    EXPECT_EQ(b.base, c.base);
    EXPECT_EQ(b.bus, c.bus);
    EXPECT_EQ(b.rcc_bit, c.rcc_bit);
    EXPECT_EQ(b.irq[0], c.irq0);
    EXPECT_EQ(b.irq[1], c.irq1);
    // An address inside the block, not its base, shows that the lookup works on the range.
    EXPECT_EQ(stm32f411::block_at(c.base + 4), &b);
}

// RM0383 table 1, 6.3.9-6.3.12 and table 37.
INSTANTIATE_TEST_SUITE_P(
    Rm0383, ChipBlocks,
    ::testing::Values(BlockCase{"TIM2", 0x40000000u, ClockBus::APB1, 0, 28, -1},
                      BlockCase{"TIM3", 0x40000400u, ClockBus::APB1, 1, 29, -1},
                      BlockCase{"TIM4", 0x40000800u, ClockBus::APB1, 2, 30, -1},
                      BlockCase{"TIM5", 0x40000C00u, ClockBus::APB1, 3, 50, -1},
                      BlockCase{"USART2", 0x40004400u, ClockBus::APB1, 17, 38, -1},
                      BlockCase{"I2C1", 0x40005400u, ClockBus::APB1, 21, 31, 32},
                      BlockCase{"I2C3", 0x40005C00u, ClockBus::APB1, 23, 72, 73},
                      BlockCase{"USART1", 0x40011000u, ClockBus::APB2, 4, 37, -1},
                      BlockCase{"USART6", 0x40011400u, ClockBus::APB2, 5, 71, -1},
                      BlockCase{"SPI5", 0x40015000u, ClockBus::APB2, 20, 85, -1},
                      BlockCase{"GPIOH", 0x40021C00u, ClockBus::AHB1, 7, -1, -1},
                      BlockCase{"DMA2", 0x40026400u, ClockBus::AHB1, 22, 56, 57},
                      BlockCase{"USB_OTG_FS", 0x50000000u, ClockBus::AHB2, 7, 67, 42}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, so it runs once and apart from the parameterised cases, which are registered under
// the Rm0383 prefix.
TEST(ChipBlocks, DoNotOverlapAndUnknownNamesThrow) {
    const auto all = stm32f411::blocks();
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            // Ranges are half-open, so neighbours may touch: a block ending at 0x40000400 is apart
            // from TIM3, which starts there.
            const bool apart = all[i].base + all[i].size <= all[j].base ||
                               all[j].base + all[j].size <= all[i].base;
            EXPECT_TRUE(apart) << all[i].name << " and " << all[j].name;
        }
    }
    // The two lookups fail differently: an unknown name throws, an address in no block gives a
    // null pointer that callers have to test.
    EXPECT_THROW(stm32f411::block("TIM8"), std::out_of_range);  // not on the F411
    EXPECT_EQ(stm32f411::block_at(0x40007400u), nullptr);       // reserved
}

TEST(ChipPins, TheLqfp64PinsAreThereOnceEach) {
    std::set<std::pair<char, int>> seen;
    for (const auto& p : stm32f411::af_table()) {
        // insert() reports false for a port and pin already in the set, so a duplicated row fails
        // here by name rather than only upsetting the total.
        EXPECT_TRUE(seen.insert({p.id.port, p.id.pin}).second) << p.id.port << p.id.pin;
        EXPECT_EQ(p.af[15], "EVENTOUT") << p.id.port << p.id.pin;
    }
    // PA0-15, PB0-15, PC0-15, PD2, PH0, PH1.
    EXPECT_EQ(seen.size(), 16u * 3 + 3);
    // The total of 51 would still hold if another pin stood in for PD2; these two checks tie down
    // which port D pin is present.
    EXPECT_TRUE(seen.count({'D', 2}));
    EXPECT_FALSE(seen.count({'D', 3}));
}

struct SignalCase {
    const char* signal;
    // Compared index by index, so a new case must list its pins in table order, port first and
    // then pin number. The AF belongs to the pin, not the signal: I2C2_SDA is 9 on PB3 and PB9 but
    // 4 on PB11.
    std::vector<std::pair<PinId, unsigned>> pins;  // datasheet: pin and AF
};

class ChipSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ChipSignals, EveryPinThatCarriesIt) {
    const auto c = GetParam();
    const auto got = stm32f411::pins_for(c.signal);
    // ASSERT, not EXPECT: with unequal sizes the loop could index past the end of the expected
    // list. TIM8_CH1 expects no pins, so for it this is the whole test.
    ASSERT_EQ(got.size(), c.pins.size()) << c.signal;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, c.pins[i].first) << c.signal;
        EXPECT_EQ(got[i].af, c.pins[i].second) << c.signal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Datasheet, ChipSignals,
    ::testing::Values(SignalCase{"TIM2_CH1", {{{'A', 0}, 1}, {{'A', 5}, 1}, {{'A', 15}, 1}}},
                      SignalCase{"TIM2_ETR", {{{'A', 0}, 1}, {{'A', 5}, 1}, {{'A', 15}, 1}}},
                      SignalCase{"TIM3_CH1", {{{'A', 6}, 2}, {{'B', 4}, 2}, {{'C', 6}, 2}}},
                      SignalCase{"TIM4_CH1", {{{'B', 6}, 2}}},
                      SignalCase{"TIM5_CH2", {{{'A', 1}, 2}}},
                      SignalCase{"USART1_TX", {{{'A', 9}, 7}, {{'A', 15}, 7}, {{'B', 6}, 7}}},
                      SignalCase{"USART1_RX", {{{'A', 10}, 7}, {{'B', 3}, 7}, {{'B', 7}, 7}}},
                      SignalCase{"USART2_TX", {{{'A', 2}, 7}}},
                      SignalCase{"USART6_TX", {{{'A', 11}, 8}, {{'C', 6}, 8}}},
                      SignalCase{"USART6_RX", {{{'A', 12}, 8}, {{'C', 7}, 8}}},
                      SignalCase{"I2C1_SCL", {{{'B', 6}, 4}, {{'B', 8}, 4}}},
                      SignalCase{"I2C1_SDA", {{{'B', 7}, 4}, {{'B', 9}, 4}}},
                      SignalCase{"I2C2_SDA", {{{'B', 3}, 9}, {{'B', 9}, 9}, {{'B', 11}, 4}}},
                      SignalCase{"I2C3_SDA", {{{'B', 4}, 9}, {{'B', 8}, 9}, {{'C', 9}, 4}}},
                      SignalCase{"SPI1_SCK", {{{'A', 5}, 5}, {{'B', 3}, 5}}},
                      SignalCase{"TIM8_CH1", {}}),
    [](const auto& info) { return std::string(info.param.signal); });

// MODER, OSPEEDR and PUPDR hold two bits per pin, pin n at bit 2n. 0xA8000000 therefore puts 10,
// alternate function, on PA15, PA14 and PA13 and leaves the other pins as inputs.
TEST(ChipGpio, ResetValuesOfTheDebugPorts) {
    // RM0383 8.4.1, 8.4.3, 8.4.4.
    EXPECT_EQ(stm32f411::gpio_reset('A').moder, 0xA8000000u);
    EXPECT_EQ(stm32f411::gpio_reset('A').ospeedr, 0x0C000000u);
    // From the top, 01 10 01: pull-up on PA15, pull-down on PA14, pull-up on PA13.
    EXPECT_EQ(stm32f411::gpio_reset('A').pupdr, 0x64000000u);
    // Bits 9 and 7 are set: PB4 and PB3 start in alternate function mode.
    EXPECT_EQ(stm32f411::gpio_reset('B').moder, 0x00000280u);
    EXPECT_EQ(stm32f411::gpio_reset('B').ospeedr, 0x000000C0u);
    EXPECT_EQ(stm32f411::gpio_reset('B').pupdr, 0x00000100u);
    EXPECT_EQ(stm32f411::gpio_reset('C').moder, 0u);
}

// A signal with two pins: the output reaches whichever pin selects it; the
// input sees the pin that is routed.
class TwoPinSignal : public ::testing::Test {
protected:
    // Puts a pin in alternate function mode and selects `af`, rewriting only that pin's fields so
    // the rest of the port keeps its setup. For PA12 with AF 8, MODER bits 25:24 become 10 and 8
    // goes into bits 19:16 of the register at 0x24. `af` is not masked, so a value above 15 would
    // spill into the next pin's field.
    void route(GpioPort& p, int pin, unsigned af) {
        p.write(0x00, 4, (p.read(0x00, 4) & ~(3u << (2 * pin))) | (2u << (2 * pin)));
        const std::uint32_t afr = pin < 8 ? 0x20 : 0x24;
        const int shift = 4 * (pin % 8);
        p.write(afr, 4, (p.read(afr, 4) & ~(0xFu << shift)) | (af << shift));
    }
    // Declaration order matters: members are built top to bottom, the ports are constructed from
    // `d` and `s`, and `sig` takes the ports' addresses.
    Scheduler s;
    Diagnostics d;
    GpioPort pa{'A', GpioPort::port_a_reset(), d, s};
    GpioPort pc{'C', GpioPort::port_b_reset(), d, s};
    SignalPins sig{{{&pa, 12, 8}, {&pc, 7, 8}}};  // USART6_RX
};

TEST_F(TwoPinSignal, OutputOnlyOnTheRoutedPin) {
    // Driven before any pin is routed: the level has to be remembered, since the later route()
    // alone must bring it out on PC7.
    sig.drive(true);
    EXPECT_FALSE(pa.level(12));
    EXPECT_FALSE(pc.level(7));
    route(pc, 7, 8);
    EXPECT_TRUE(pc.level(7));
    EXPECT_FALSE(pa.level(12));
    EXPECT_TRUE(sig.routed());
    route(pc, 7, 7);  // another AF: the signal leaves the pin
    EXPECT_FALSE(pc.level(7));
    EXPECT_FALSE(sig.routed());
}

TEST_F(TwoPinSignal, InputFollowsTheRoutedPinOnly) {
    std::vector<bool> heard;
    // listen() reports the current level at once, which is the first false in `heard`; unrouted,
    // the signal reads low.
    sig.listen([&](bool l) { heard.push_back(l); });
    pa.line(12).drive(true);  // not routed: not seen
    EXPECT_EQ(heard, (std::vector<bool>{false}));
    // The line is already high, so routing alone changes what the signal sees and the listener
    // hears true without an edge on the pin.
    route(pa, 12, 8);
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
    pa.line(12).drive(false);
    pa.line(12).drive(true);
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true}));
    pc.line(7).drive(true);  // the other pin, not routed
    EXPECT_EQ(heard.size(), 4u);
}

TEST_F(TwoPinSignal, PushPullPinsAreNamed) {
    route(pa, 12, 8);
    // route() leaves OTYPER alone, so PA12 still has its push-pull reset setting. PC7 is not
    // routed and so is not named.
    EXPECT_EQ(sig.routed_push_pull(), (std::vector<std::string>{"PA12"}));
    pa.write(0x04, 4, 1u << 12);  // OTYPER: open drain
    // The pin is still routed; an empty list means no routed pin is push-pull, not that no pin is
    // routed.
    EXPECT_TRUE(sig.routed_push_pull().empty());
}

}  // namespace
}  // namespace tw
