#pragma once
// A logic probe on a line, as a logic analyser's channel or a frequency
// counter clipped to a pin: it counts the edges and measures, from them,
// the time the line spent high, the last full period (rising edge to rising
// edge), the last high pulse and so the duty cycle and frequency of a PWM
// signal. It only listens: the line's level is what the probe sees.
#include <cstdint>
#include <optional>

#include "core/line.hpp"
#include "core/scheduler.hpp"

namespace tw {

class LogicProbe {
public:
    LogicProbe(Scheduler& sched, Line& line);
    LogicProbe(const LogicProbe&) = delete;
    LogicProbe& operator=(const LogicProbe&) = delete;

    bool level() const noexcept { return level_; }
    std::uint64_t rising_edges() const noexcept { return rising_; }
    std::uint64_t falling_edges() const noexcept { return falling_; }
    // Time spent high since the start, up to now.
    Picoseconds high_time() const;
    // The last whole period and the high pulse inside it (nothing before
    // two rising edges with a falling one between).
    std::optional<Picoseconds> last_period() const noexcept { return period_; }
    std::optional<Picoseconds> last_high() const noexcept { return high_; }
    // The last period's duty cycle (0 to 1) and frequency (Hz).
    std::optional<double> duty() const;
    std::optional<double> frequency_hz() const;
    // The first and the last edge, of either kind.
    std::optional<Picoseconds> first_edge() const noexcept { return first_; }
    std::optional<Picoseconds> last_edge() const noexcept { return last_; }

private:
    void edge(bool level);

    Scheduler& sched_;
    bool level_ = false;
    std::uint64_t rising_ = 0, falling_ = 0;
    Picoseconds high_since_ = 0, high_total_ = 0;
    std::optional<Picoseconds> last_rise_, period_, high_, first_, last_;
    std::optional<Picoseconds> pulse_;  // the high pulse since the last rising edge
};

}  // namespace tw
