#pragma once
// Holds the simulation to `factor` simulated seconds per host second,
// counted from the last restart of the clock (a debugger's resume). The
// host clock decides only when the board goes on, never what it does.
#include <chrono>
#include <thread>

#include "core/time.hpp"

namespace tw {

class Pacer {
public:
    explicit Pacer(double factor = 0) : factor_(factor) {}
    void restart(Picoseconds now) {
        host0_ = std::chrono::steady_clock::now();
        sim0_ = now;
    }
    void wait(Picoseconds now) const {
        if (factor_ <= 0) {
            return;
        }
        const double s = to_seconds(now - sim0_) / factor_;
        std::this_thread::sleep_until(
            host0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(s)));
    }
    double factor() const noexcept { return factor_; }

private:
    double factor_;
    std::chrono::steady_clock::time_point host0_ = std::chrono::steady_clock::now();
    Picoseconds sim0_ = 0;
};

}  // namespace tw
