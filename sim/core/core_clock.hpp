#pragma once
// The core's count of cycles (HCLK) and retired instructions, and the board
// time of any core cycle across changes of the core clock: cycles already
// counted keep the time they had.
#include <cstdint>

#include "core/time.hpp"

namespace tw {

struct CoreClock {
    CoreCycles cycles = 0;  // core cycles since the board started
    std::uint64_t instructions = 0;
    ClockRate rate{};
    CoreCycles anchor_cycles = 0;  // a core cycle ...
    Picoseconds anchor_time = 0;  // ... and its time, at the last clock change

    // The time of core cycle `c`.
    Picoseconds time_of(CoreCycles c) const noexcept {
        return c >= anchor_cycles ? anchor_time + (c - anchor_cycles) * rate.period
                                  : anchor_time - (anchor_cycles - c) * rate.period;
    }
    Picoseconds now() const noexcept { return time_of(cycles); }
    // The first core cycle at or after time `t` (kNever stays kNever).
    CoreCycles cycle_at(Picoseconds t) const noexcept {
        if (t == kNever) {
            return kNever;
        }
        if (t <= anchor_time) {
            return anchor_cycles;
        }
        const Picoseconds p = rate.period;
        return anchor_cycles + (t - anchor_time + p - 1) / p;
    }
    // The core cycle in progress at time `t` (the last one that began at or
    // before it).
    CoreCycles cycle_during(Picoseconds t) const noexcept {
        return t <= anchor_time ? anchor_cycles : anchor_cycles + (t - anchor_time) / rate.period;
    }
    // The clock from `at` (board time) on; the cycle in flight then keeps
    // its old length.
    void set_rate(ClockRate r, Picoseconds at) noexcept {
        if (r == rate || r.period == 0) {
            return;
        }
        const CoreCycles c = cycle_during(at);
        anchor_time = time_of(c);
        anchor_cycles = c;
        rate = r;
    }
};

}  // namespace tw
