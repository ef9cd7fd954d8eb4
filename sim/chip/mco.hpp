#pragma once
// A microcontroller clock output (MCO1 on PA8, MCO2 on PC9, AF0; RM0383
// 6.2.10): the clock RCC_CFGR selects, divided by its MCOxPRE, as a square
// wave on every pin whose AF routes the signal. The wave runs only while a
// pin carries it and its source runs (otherwise the output is low), so an
// unrouted output costs nothing; a routed one costs two events a period.
// The pin's speed setting (OSPEEDR) does not limit it.
#include <cstdint>
#include <functional>
#include <string>

#include "core/scheduler.hpp"
#include "chip/pins.hpp"

namespace tw {

class ClockOutput {
public:
    // hz: the output frequency RCC gives now (0: no clock).
    ClockOutput(std::string name, Scheduler& sched, SignalPins pins,
                std::function<std::uint64_t()> hz);
    ~ClockOutput();
    ClockOutput(const ClockOutput&) = delete;
    ClockOutput& operator=(const ClockOutput&) = delete;

    // RCC or the pins changed: start, stop or retime the wave.
    void update();
    const std::string& name() const noexcept { return name_; }
    std::uint64_t hz() const noexcept { return hz_; }  // 0 while not running

private:
    void edge();

    std::string name_;
    Scheduler& sched_;
    SignalPins pins_;
    std::function<std::uint64_t()> source_hz_;
    std::uint64_t hz_ = 0;
    Picoseconds t0_ = 0;   // the wave's first rising edge
    std::uint64_t k_ = 0;  // half periods since t0_
    bool level_ = false;
    Scheduler::Handle event_{};
};

}  // namespace tw
