#pragma once
// A jumper from MOSI to MISO: the master reads back every bit it sends, in
// every clock mode, whatever selects. While the master leaves MOSI undriven
// (receive-only), MISO reads MOSI's idle level.
#include <optional>

#include "core/spi_bus.hpp"

namespace tw {

class SpiLoopback final : public SpiDevice {
public:
    std::optional<std::uint8_t> exchange(std::uint8_t mosi) override { return mosi; }
    // A wire has no sampling edge: every mode is its own.
    unsigned modes() const override { return 0b1111u; }
};

}  // namespace tw
