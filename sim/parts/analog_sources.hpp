#pragma once
// Analog parts for the converter inputs of the chip:
//   FixedVoltage    a constant voltage from a low-impedance source (a lab
//                   supply or a buffered sensor: 0 ohm);
//   VoltageProfile  a voltage over time, piecewise linear between
//                   (time s, volts) points, held at the first value before
//                   the first point and at the last after the last (the same
//                   reading as the encoder's speed profile); 0 ohm;
//   Potentiometer   a linear potentiometer across the analog supply, its
//                   wiper on the pin: V = Vsupply * p for the wiper at p
//                   (0 = the ground end, 1 = the supply end), behind the
//                   Thevenin resistance of the two halves in parallel,
//                   R p (1 - p) (a quarter of R at mid travel). The wiper sits
//                   at one place, follows a (time s, position) profile, or is
//                   turned while the board runs.
// None of them loads the pin or drives its digital input: the port's input
// Schmitt trigger is not fed from an analog source.
#include <string>
#include <vector>

#include "core/analog.hpp"

namespace tw {

// Points (time s, value) read as a piecewise-linear function of time.
class PiecewiseLinear {
public:
    struct Point {
        double time_s = 0;
        double value = 0;
    };
    PiecewiseLinear() = default;
    // Throws std::invalid_argument for no points or times that do not
    // increase.
    explicit PiecewiseLinear(std::vector<Point> points);
    double at(Picoseconds t) const noexcept;
    const std::vector<Point>& points() const noexcept { return points_; }

private:
    std::vector<Point> points_;
};

class FixedVoltage final : public AnalogSource {
public:
    explicit FixedVoltage(double volts) : volts_(volts) {}
    double volts(Picoseconds) const override { return volts_; }
    std::string describe() const override;

private:
    double volts_;
};

class VoltageProfile final : public AnalogSource {
public:
    explicit VoltageProfile(std::vector<PiecewiseLinear::Point> points)
        : profile_(std::move(points)) {}
    double volts(Picoseconds t) const override { return profile_.at(t); }
    std::string describe() const override;

private:
    PiecewiseLinear profile_;
};

class Potentiometer final : public AnalogSource {
public:
    struct Config {
        double ohms = 10e3;        // end to end
        double supply_volts = 3.3;  // VDDA on the supply end
    };
    // The wiper at `position` (0..1; throws std::invalid_argument outside).
    Potentiometer(Config config, double position);
    // The wiper following (time s, position) points.
    Potentiometer(Config config, std::vector<PiecewiseLinear::Point> travel);

    // Turned by hand: the wiper is at `position` from now on (a profile it
    // followed ends).
    void turn_to(double position);
    double position(Picoseconds t) const noexcept;

    double volts(Picoseconds t) const override;
    double ohms(Picoseconds t) const override;
    std::string describe() const override;

private:
    Config config_;
    PiecewiseLinear travel_;
    bool fixed_ = true;
    double position_ = 0;
};

}  // namespace tw
