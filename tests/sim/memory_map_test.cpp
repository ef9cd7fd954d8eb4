// The chip's memory map on the board: every GPIO port behind its clock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include "board/memory_map.hpp"
#include "board/board_fixture.hpp"
#include "chip/gpio.hpp"

namespace tw {
namespace {

using test::firmware;

TEST(MemoryMap, EveryGpioPortOfTheChipIsThereBehindItsClock) {
    Board b(firmware());
    auto& bus = b.machine().bus();
    const struct {
        char port;
        std::uint32_t base;
        unsigned enable_bit;
    } ports[] = {{'A', 0x40020000u, 0}, {'B', 0x40020400u, 1}, {'C', 0x40020800u, 2},
                 {'D', 0x40020C00u, 3}, {'E', 0x40021000u, 4}, {'H', 0x40021C00u, 7}};
    for (const auto& p : ports) {
        b.diag().clear();
        bus.write(p.base + 0x14, 4, 1u << 12);  // ODR, clock still off
        EXPECT_EQ(b.diag().count("unclocked"), 1u) << p.port;
        bus.write(test::kRccAhb1enr, 4, bus.read(test::kRccAhb1enr, 4) | (1u << p.enable_bit));
        // Pin 12 (wired to nothing on this board) as an output, set by BSRR.
        bus.write(p.base + 0x00, 4, bus.read(p.base, 4) | (1u << 24));
        bus.write(p.base + 0x18, 4, 1u << 12);
        EXPECT_TRUE(b.gpio(p.port).level(12)) << p.port;
        EXPECT_EQ(bus.read(p.base + 0x10, 4) & (1u << 12), 1u << 12) << p.port;
        EXPECT_EQ(b.diag().count("unmapped-access"), 0u) << p.port;
    }
    // Between the ports (0x40021400: reserved on the F411) nothing answers.
    EXPECT_EQ(bus.read(0x40021400u, 4), 0u);
    EXPECT_EQ(b.diag().count("unmapped-access"), 1u);
}

}  // namespace
}  // namespace tw
