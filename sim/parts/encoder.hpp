#pragma once
// Incremental quadrature encoder on the shaft: two push-pull outputs, A and
// B, 90 degrees apart. One count is one edge of either output; the default
// 1440 counts a revolution are 360 A/B cycles of 4 edges.
//
// Direction: positive rotation (the stepper's clockwise) has A leading B.
// With the count c and the phase s = c mod 4:
//     s    0  1  2  3
//     A    0  1  1  0
//     B    0  0  1  1
// so counting up goes A rises (B low), B rises (A high), A falls (B high),
// B falls (A low). A timer in encoder mode 3 with TI1 = A and TI2 = B, both
// non-inverted, counts up on each of these edges (RM0383 table "counting
// direction versus encoder signals": TI1 rising while TI2 low counts up),
// and down for the reverse sequence.
//
// Edges are emitted exactly when the shaft passes each count boundary, as
// worked out from the shaft's motion law (constant speed, a linear speed
// ramp solved as a quadratic, a stepper move), one scheduled event per
// edge; nothing is ticked. The count follows the shaft's position with a
// hysteresis of about 1e-7 counts, which keeps rounding from ever producing a
// spurious back-and-forth edge pair; an edge lands on the first core cycle
// at or after the exact crossing.
#include <cstdint>
#include <utility>

#include "core/line.hpp"
#include "core/scheduler.hpp"
#include "parts/shaft.hpp"

namespace tw {

class QuadratureEncoder {
public:
    struct Config {
        unsigned counts_per_rev = 1440;
    };

    // a, b: the lines the two outputs drive.
    QuadratureEncoder(Scheduler& sched, Shaft& shaft, Line& a, Line& b, Config config);
    QuadratureEncoder(Scheduler& sched, Shaft& shaft, Line& a, Line& b)
        : QuadratureEncoder(sched, shaft, a, b, Config{}) {}
    ~QuadratureEncoder();
    QuadratureEncoder(const QuadratureEncoder&) = delete;
    QuadratureEncoder& operator=(const QuadratureEncoder&) = delete;

    // A and B levels for a count.
    static std::pair<bool, bool> phase(std::int64_t count) noexcept;

    unsigned counts_per_rev() const noexcept { return config_.counts_per_rev; }
    // Signed cumulative count (edges up minus edges down).
    std::int64_t count() const noexcept { return count_; }
    double revolutions() const noexcept {
        return static_cast<double>(count_) / static_cast<double>(config_.counts_per_rev);
    }
    // The shaft's true speed now.
    double rpm_now() const noexcept { return shaft_.rpm_now(); }
    std::uint64_t edges() const noexcept { return edges_; }
    bool a() const noexcept { return phase(count_).first; }
    bool b() const noexcept { return phase(count_).second; }

private:
    void service();
    void step(int dir);

    Scheduler& sched_;
    Shaft& shaft_;
    Line& a_;
    Line& b_;
    Config config_;
    std::int64_t units_per_count_ = 1;
    std::int64_t count_ = 0;
    std::uint64_t edges_ = 0;
    Scheduler::Handle event_;
};

}  // namespace tw
