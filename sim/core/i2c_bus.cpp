/*
 * Relays a master's bus events to the attached parts and folds in an SDA line that a fault or a
 * part holds low. Starts, stops and address bytes go to every part; the parts that acknowledge an
 * address form the selection that data bytes and hand-made clocks reach, until the next start,
 * stop or address. Whether a master is active decides if a change of SDA counts as a condition.
 */
#include "core/i2c_bus.hpp"

namespace tw {

void I2cBus::attach(I2cDevice& device) {
    devices_.push_back(&device);
}

void I2cBus::on_line_change(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
}

void I2cBus::lines_changed() {
    for (auto& l : listeners_) {
        l();
    }
}

void I2cBus::notify_start() {
    open_ = true;
    selected_.clear();
    for (auto* d : devices_) {
        d->start();
    }
}

void I2cBus::notify_stop() {
    open_ = false;
    selected_.clear();
    for (auto* d : devices_) {
        d->stop();
    }
}

bool I2cBus::part_holds_sda() const {
    for (const auto* d : selected_) {
        if (d->holds_sda()) {
            return true;
        }
    }
    return false;
}

bool I2cBus::sda_held_low() const {
    return sda_held_ || part_holds_sda();
}

void I2cBus::scl_edge(bool level) {
    const bool falling = scl_ && !level;
    scl_ = level;
    if (!falling || master_active_) {
        return;
    }
    // Listeners hear of the edge only if it changes the combined SDA level, so the level is
    // sampled before the parts move on.
    const bool before = sda_held_low();
    for (auto* d : selected_) {
        d->scl_falling();
    }
    if (sda_held_low() != before) {
        lines_changed();
    }
}

void I2cBus::hold_sda_low(bool held) {
    if (held == sda_held_) {
        return;
    }
    sda_held_ = held;
    // If a part already pulls SDA low, the fault coming or going moves no wire, so no condition is
    // seen.
    if (!master_active_ && !part_holds_sda()) {
        // SCL is high (pulled up): an SDA edge is a condition.
        if (held) {
            notify_start();
        } else if (open_) {
            notify_stop();
        }
    }
    lines_changed();
}

void I2cBus::start(double scl_hz) {
    scl_hz_ = scl_hz;
    master_active_ = true;
    notify_start();
}

bool I2cBus::address(std::uint8_t addr_byte, double scl_hz) {
    scl_hz_ = scl_hz;
    selected_.clear();
    for (auto* d : devices_) {
        d->scl_frequency(scl_hz);
        if (d->address(addr_byte)) {
            selected_.push_back(d);
        }
    }
    // A held SDA reads as an acknowledge even with nothing selected; later bytes then reach no
    // part.
    return !selected_.empty() || sda_held_;
}

bool I2cBus::write(std::uint8_t byte, double scl_hz) {
    scl_hz_ = scl_hz;
    bool ack = false;
    for (auto* d : selected_) {
        d->scl_frequency(scl_hz);
        // The call stands left of the || so that each selected part gets the byte even after
        // another has acknowledged.
        ack = d->write(byte) || ack;
    }
    return ack || sda_held_;
}

std::uint8_t I2cBus::read(double scl_hz, bool master_ack) {
    scl_hz_ = scl_hz;
    std::uint8_t v = 0xFF;  // wired AND of everything driving SDA
    for (auto* d : selected_) {
        d->scl_frequency(scl_hz);
        // Parts sending 0xF0 and 0x3C together give 0x30; with none selected the byte stays 0xFF.
        v &= d->read();
    }
    const bool ack = master_ack || sda_held_;
    for (auto* d : selected_) {
        d->read_acknowledged(ack);
    }
    return sda_held_ ? 0x00 : v;
}

void I2cBus::stop() {
    // Cleared first, so that if the fault still holds SDA, hold_sda_low(false) later finds no
    // active master and delivers the stop.
    master_active_ = false;
    if (!sda_held_low() && open_) {
        notify_stop();
    } else if (part_holds_sda()) {
        lines_changed();  // SDA stays low: the stop never reached the wire
    }
}

void I2cBus::release() {
    master_active_ = false;
    if (!sda_held_low() && open_) {
        notify_stop();
    } else if (part_holds_sda()) {
        lines_changed();
    }
}

}  // namespace tw
