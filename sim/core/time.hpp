#pragma once
// Simulated time: one fixed unit for the whole board, the picosecond, that
// no clock of the chip sets. Every clock (the core's HCLK, a bus clock, a
// timer's kernel clock, a part's own oscillator) is a period in this unit;
// a model counts its own clock and turns counts into time through it.
#include <cstdint>
#include <limits>

namespace tw {

// A point in simulated time or a duration, in picoseconds.
using Picoseconds = std::uint64_t;
// A count of the core's clock (HCLK) periods: not a time until the core
// clock turns it into one (CoreClock::time_of). Counts of another block's
// clock are plain integers named for the clock they count.
using CoreCycles = std::uint64_t;

inline constexpr Picoseconds kTicksPerSecond = 1'000'000'000'000ull;
inline constexpr Picoseconds kNever = std::numeric_limits<Picoseconds>::max();
// Longest simulated run the board takes (seconds): every time an option or a
// scenario gives is checked against it before it is converted to board time.
inline constexpr double kMaxRunSeconds = 1e6;

constexpr double to_seconds(Picoseconds c) noexcept {
    return static_cast<double>(c) / static_cast<double>(kTicksPerSecond);
}
constexpr Picoseconds from_seconds(double s) noexcept {
    return static_cast<Picoseconds>(s * static_cast<double>(kTicksPerSecond) + 0.5);
}
constexpr Picoseconds from_us(double us) noexcept {
    return static_cast<Picoseconds>(us * 1e6 + 0.5);
}
constexpr Picoseconds from_ms(double ms) noexcept {
    return static_cast<Picoseconds>(ms * 1e9 + 0.5);
}
constexpr Picoseconds from_ns(double ns) noexcept {
    return static_cast<Picoseconds>(ns * 1e3 + 0.5);
}

// The period of a clock of `hz`, to the nearest picosecond (exact for every
// frequency that divides 10^12 Hz: 100, 50, 25, 16, 8 MHz ...).
constexpr Picoseconds period_of(std::uint64_t hz) noexcept {
    return hz == 0 ? 0 : (kTicksPerSecond + hz / 2) / hz;
}

// The reset clock of the chip (HSI 16 MHz): the clock a model counts when
// nothing has told it another one.
inline constexpr std::uint32_t kResetClockHz = 16'000'000;
inline constexpr Picoseconds kResetClockPeriod = period_of(kResetClockHz);

// A clock as a model sees it: its frequency and the time of one period.
struct ClockRate {
    std::uint64_t hz = kResetClockHz;
    Picoseconds period = kResetClockPeriod;
    static constexpr ClockRate of(std::uint64_t hz) noexcept { return {hz, period_of(hz)}; }
    friend constexpr bool operator==(const ClockRate&, const ClockRate&) = default;
};

}  // namespace tw
