#include "pcf8574.hpp"

#include <fmt/format.h>

namespace tw {

Pcf8574::Pcf8574(std::string name, Diagnostics& diag, std::uint8_t address7)
    : name_(std::move(name)), diag_(diag), address7_(static_cast<std::uint8_t>(address7 & 0x7F)) {}

void Pcf8574::on_output(std::function<void(std::uint8_t)> listener) {
    listeners_.push_back(std::move(listener));
}

void Pcf8574::start() {
    speed_warned_ = false;
    addressed_ = false;
}

void Pcf8574::stop() {
    speed_warned_ = false;
    addressed_ = false;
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
    return addressed_ ? pins() : 0xFF;
}

}  // namespace tw
