#pragma once
// An analog signal on a pin, as a converter's input sees it: an ideal
// voltage source behind a resistance (the part's Thevenin equivalent), both
// of which may move with time. A part on the board is one of these; the
// chip's converter asks it at the instant its sampling window closes and
// never sees the part's internals.
#include <string>

#include "core/time.hpp"

namespace tw {

class AnalogSource {
public:
    virtual ~AnalogSource() = default;
    // Open-circuit voltage at time t (volts).
    virtual double volts(Picoseconds t) const = 0;
    // Output resistance at time t (ohms): what the converter's sampling
    // capacitor charges through.
    virtual double ohms(Picoseconds /*t*/) const { return 0.0; }
    // For messages: what sits on the pin ("1.650 V", "10 kOhm potentiometer").
    virtual std::string describe() const = 0;
};

}  // namespace tw
