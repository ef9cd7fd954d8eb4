#include "parts/pcf8574.hpp"

#include <fmt/format.h>

namespace tw {

Pcf8574::Pcf8574(std::string name, Diagnostics& diag, std::uint8_t address7)
    : name_(std::move(name)), diag_(diag), address7_(static_cast<std::uint8_t>(address7 & 0x7F)) {}

void Pcf8574::on_output(std::function<void(std::uint8_t)> listener) {
    listeners_.push_back(std::move(listener));
}

void Pcf8574::add_driver(std::function<std::uint8_t()> pulls_low) {
    drivers_.push_back(std::move(pulls_low));
}

std::uint8_t Pcf8574::pins() const {
    std::uint8_t low = pulled_low_;
    for (const auto& d : drivers_) {
        low |= d();
    }
    return static_cast<std::uint8_t>(latch_ & ~low);
}

void Pcf8574::start() {
    speed_warned_ = false;
    addressed_ = false;
    sending_ = false;
}

void Pcf8574::stop() {
    speed_warned_ = false;
    addressed_ = false;
    sending_ = false;
}

void Pcf8574::scl_frequency(double hz) {
    if (presence_ == Presence::Absent || speed_warned_ || hz <= kMaxSclHz) {
        return;
    }
    speed_warned_ = true;
    diag_.warn("i2c-too-fast",
               fmt::format("{}: SCL at {:.1f} kHz, above the part's rated {:.0f} kHz", name_,
                           hz / 1000.0, kMaxSclHz / 1000.0));
}

bool Pcf8574::address(std::uint8_t addr_byte) {
    addressed_ = presence_ != Presence::Absent && (addr_byte >> 1) == address7_;
    if (addressed_ && (addr_byte & 1u) == 0) {
        ++transactions_;
    }
    sending_ = addressed_ && (addr_byte & 1u) != 0 && presence_ == Presence::Present;
    if (sending_) {
        read_shift_ = pins();  // taken at the address acknowledge
        bit_ = 0;
    }
    return addressed_;
}

bool Pcf8574::write(std::uint8_t byte) {
    if (!addressed_ || presence_ != Presence::Present) {
        return false;
    }
    latch_ = byte;
    ++bytes_written_;
    for (auto& l : listeners_) {
        l(latch_);
    }
    return true;
}

std::uint8_t Pcf8574::read() {
    if (!sending_) {
        return 0xFF;  // SDA released
    }
    ++bytes_read_;
    return read_shift_;
}

void Pcf8574::read_acknowledged(bool ack) {
    if (!sending_) {
        return;
    }
    if (ack) {
        read_shift_ = pins();  // the next byte, taken at this acknowledge
        bit_ = 0;
    } else {
        sending_ = false;
    }
}

bool Pcf8574::holds_sda() const {
    return sending_ && bit_ < 8 && ((read_shift_ >> (7 - bit_)) & 1u) == 0;
}

void Pcf8574::scl_falling() {
    if (!sending_) {
        return;
    }
    if (++bit_ >= 8) {
        sending_ = false;  // the ninth clock: nobody acknowledges
    }
}

}  // namespace tw
