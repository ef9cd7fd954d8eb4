#pragma once
// A signal line between two sides of the board: a level, the drivers on it,
// pull resistors and change notification. A chip pin is one (the GPIO port
// implements it); a part sees only this, never a chip register.
//
// Resolution: a driver pulling low wins over one driving high (a wired line
// in contention reads low, as an open-drain bus does); with no driver the
// pull resistor decides; with none, the line reads low.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class Line {
public:
    virtual ~Line() = default;

    // Name for messages ("PA1").
    virtual std::string name() const = 0;
    // The level now.
    virtual bool level() const = 0;
    // The part's own driver: push-pull high or low, or released (nullopt).
    virtual void drive(std::optional<bool> level) = 0;
    // An open-drain driver: pulls low for false, lets go for true.
    void drive_open_drain(bool level) { drive(level ? std::nullopt : std::optional<bool>(false)); }
    // A resistor on the board: pull-up (true), pull-down (false), none.
    virtual void set_pull(std::optional<bool> up) = 0;
    // Called with the new level each time the level changes.
    virtual void on_change(std::function<void(bool)> listener) = 0;
    // The far side (the chip) drives the line, high or low, now.
    virtual bool driven_by_far_side() const = 0;
};

// A plain wire with a near and a far driver: what a part is tested on, and
// what joins two parts on the board without a chip in between.
class Wire final : public Line {
public:
    explicit Wire(std::string name = "wire") : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    bool level() const override { return level_; }
    void drive(std::optional<bool> level) override {
        near_ = level;
        update();
    }
    void set_pull(std::optional<bool> up) override {
        pull_ = up;
        update();
    }
    void on_change(std::function<void(bool)> listener) override {
        listeners_.push_back(std::move(listener));
    }
    bool driven_by_far_side() const override { return far_.has_value(); }

    // The other side of the wire (a test standing in for the chip).
    void drive_far(std::optional<bool> level) {
        far_ = level;
        update();
    }
    std::optional<bool> near_drive() const noexcept { return near_; }

private:
    void update() {
        bool next = false;
        if ((near_ && !*near_) || (far_ && !*far_)) {
            next = false;
        } else if (near_ || far_) {
            next = true;
        } else if (pull_) {
            next = *pull_;
        }
        if (next != level_) {
            level_ = next;
            for (auto& l : listeners_) {
                l(level_);
            }
        }
    }

    std::string name_;
    std::optional<bool> near_, far_, pull_;
    bool level_ = false;
    std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace tw
