#pragma once
// Holds the simulation to `factor` simulated seconds per host second,
// counted from the last restart of the clock (a debugger's resume). The
// host clock decides only when the board goes on, never what it does.
#include <time.h>

#include <algorithm>
#include <chrono>

#include "app/signals.hpp"
#include "core/time.hpp"

namespace tw {

class Pacer {
public:
    explicit Pacer(double factor = 0) : factor_(factor) {}
    void restart(Picoseconds now) {
        host0_ = std::chrono::steady_clock::now();
        sim0_ = now;
    }
    // Waits until the host has caught up with `now`, in short sleeps that a
    // SIGINT or SIGTERM ends (so a slow pace never holds the answer to one).
    void wait(Picoseconds now) const {
        if (factor_ <= 0) {
            return;
        }
        // Held within what the host clock's count takes (with room: 31 years).
        const double s = std::min(to_seconds(now - sim0_) / factor_, 1e9);
        const auto until = host0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(s));
        constexpr auto kLook = std::chrono::milliseconds(10);
        while (signal_received() == 0) {
            const auto t = std::chrono::steady_clock::now();
            if (t >= until) {
                return;
            }
            // nanosleep, not sleep_for: a signal ends it (sleep_for sleeps
            // on for what was left).
            const auto piece = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::min<std::chrono::steady_clock::duration>(until - t, kLook));
            const timespec ts{0, static_cast<long>(piece.count())};
            ::nanosleep(&ts, nullptr);
        }
    }
    double factor() const noexcept { return factor_; }

private:
    double factor_;
    std::chrono::steady_clock::time_point host0_ = std::chrono::steady_clock::now();
    Picoseconds sim0_ = 0;
};

}  // namespace tw
