#pragma once
// Model tests that count a block's own clock: a kernel clock whose period
// is one unit of board time, so that times in the test read as clock
// periods of the block (the 16 MHz rate stays what the block reports).
#include "core/time.hpp"

namespace tw::testing_support {
inline constexpr ClockRate kUnitClock{kResetClockHz, 1};
// `n` periods of the 16 MHz reset clock, in board time.
constexpr Picoseconds reset_clocks(std::uint64_t n) noexcept {
    return n * kResetClockPeriod;
}
}  // namespace tw::testing_support
