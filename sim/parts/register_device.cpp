/*
 * Implements a register file reached through a moving pointer, and the adapter that drives it from
 * I2C bus events. Bytes gather in one shift word that reads and writes share; once the byte count
 * reaches the register width, the register is finished and the pointer moves by the increment
 * rule. The adapter takes the first byte of a write transfer as the pointer and passes later ones
 * on as data. Start and stop drop a half-done register but keep the pointer, which is how a write
 * followed by a repeated start chooses what is read.
 */
#include "parts/register_device.hpp"

#include <algorithm>
#include <stdexcept>

namespace tw {

RegisterMap::RegisterMap(RegisterMapLayout layout) : layout_(std::move(layout)) {
    const unsigned w = layout_.width_bits;
    if (w != 8 && w != 16 && w != 24 && w != 32) {
        throw std::invalid_argument("a register is 8, 16, 24 or 32 bits wide");
    }
    // The order matters later: duplicates become neighbours for the check below, index_of() and
    // advance() use binary search, and values_ is filled in the same order, so one index serves
    // both vectors.
    std::sort(layout_.registers.begin(), layout_.registers.end(),
              [](const DeviceRegister& a, const DeviceRegister& b) { return a.address < b.address; });
    for (std::size_t i = 0; i < layout_.registers.size(); ++i) {
        const auto& r = layout_.registers[i];
        if (r.address > 0xFF || (i > 0 && layout_.registers[i - 1].address == r.address)) {
            throw std::invalid_argument("register addresses are unique and below 0x100");
        }
        values_.push_back(r.reset & mask());
    }
    increment_ = layout_.increment != AutoIncrement::Never;
}

std::uint32_t RegisterMap::mask() const noexcept {
    // Shifting a 32-bit 1 by 32 is undefined, so the full width has its own case.
    return layout_.width_bits == 32 ? 0xFFFFFFFFu : (1u << layout_.width_bits) - 1u;
}

int RegisterMap::index_of(unsigned address) const {
    const auto& regs = layout_.registers;
    const auto it = std::lower_bound(
        regs.begin(), regs.end(), address,
        [](const DeviceRegister& r, unsigned a) { return r.address < a; });
    return it != regs.end() && it->address == address ? static_cast<int>(it - regs.begin()) : -1;
}

void RegisterMap::begin() {
    // advance() zeroes the count after each whole register, so a nonzero count here means the
    // transfer broke off inside one. Broken-off reads are not counted.
    if (byte_ != 0 && writing_) {
        ++counts_.partial_writes;
    }
    byte_ = 0;
    shift_ = 0;
    writing_ = false;
}

void RegisterMap::set_pointer(std::uint8_t address_byte) {
    begin();
    if (layout_.increment == AutoIncrement::AddressMsb) {
        increment_ = (address_byte & 0x80u) != 0;
        pointer_ = static_cast<std::uint8_t>(address_byte & 0x7Fu);
    } else {
        pointer_ = address_byte;
    }
}

void RegisterMap::advance() {
    byte_ = 0;
    shift_ = 0;
    writing_ = false;
    if (!increment_ || layout_.registers.empty()) {
        return;
    }
    const auto& regs = layout_.registers;
    // The search also works from an address the map lacks. With registers 0x00, 0x01 and 0x10, the
    // pointer goes from 0x01 or 0x05 to 0x10, and from 0x10 back to 0x00.
    const auto it = std::upper_bound(
        regs.begin(), regs.end(), static_cast<unsigned>(pointer_),
        [](unsigned a, const DeviceRegister& r) { return a < r.address; });
    pointer_ = static_cast<std::uint8_t>(it != regs.end() ? it->address : regs.front().address);
}

void RegisterMap::write_byte(std::uint8_t byte) {
    const unsigned n = bytes_per_register();
    // For a 24-bit big-endian register the three bytes land at shifts 16, 8 and 0; little-endian
    // reverses that.
    const unsigned pos = layout_.big_endian ? n - 1 - byte_ : byte_;
    shift_ |= static_cast<std::uint32_t>(byte) << (8 * pos);
    writing_ = true;
    if (++byte_ < n) {
        return;
    }
    const int i = index_of(pointer_);
    if (i < 0) {
        ++counts_.unmapped;
    } else {
        const DeviceRegister& r = layout_.registers[static_cast<std::size_t>(i)];
        std::uint32_t& v = values_[static_cast<std::size_t>(i)];
        const std::uint32_t old = v;
        // With read_only 0xF0, write_1_clear 0x01 and old value 0xA1, writing 0x0F gives rw =
        // 0x0E, then 0xAF after the merge and 0xAE once the flag is cleared. The upper bits differ
        // from the old ones, so it also counts as a read-only write.
        const std::uint32_t rw = mask() & ~r.read_only & ~r.write_1_clear;
        if (((shift_ ^ old) & r.read_only & mask()) != 0) {
            ++counts_.read_only_writes;
        }
        v = (old & ~rw) | (shift_ & rw);
        v &= ~(shift_ & r.write_1_clear);
        ++counts_.registers_written;
        if (v != old) {
            // Listeners run before advance(), so pointer() still gives the register just written.
            for (auto& l : listeners_) {
                l(r.address, v);
            }
        }
    }
    advance();
}

std::uint8_t RegisterMap::read_byte() {
    const unsigned n = bytes_per_register();
    if (byte_ == 0) {
        const int i = index_of(pointer_);
        if (i < 0) {
            ++counts_.unmapped;
        }
        shift_ = i < 0 ? 0u : values_[static_cast<std::size_t>(i)];
    }
    const unsigned pos = layout_.big_endian ? n - 1 - byte_ : byte_;
    const auto out = static_cast<std::uint8_t>(shift_ >> (8 * pos));
    if (++byte_ == n) {
        ++counts_.registers_read;
        advance();
    }
    return out;
}

std::optional<std::uint32_t> RegisterMap::value(unsigned address) const {
    const int i = index_of(address);
    if (i < 0) {
        return std::nullopt;
    }
    return values_[static_cast<std::size_t>(i)];
}

// Does not call the listeners, and ignores an address the map lacks.
void RegisterMap::set_value(unsigned address, std::uint32_t v) {
    const int i = index_of(address);
    if (i >= 0) {
        values_[static_cast<std::size_t>(i)] = v & mask();
    }
}

// ---- on an I2C bus

I2cRegisterDevice::I2cRegisterDevice(std::string name, std::uint8_t address7,
                                     RegisterMapLayout layout)
    : name_(std::move(name)), address7_(address7), map_(std::move(layout)) {}

void I2cRegisterDevice::start() {
    selected_ = false;
    map_.end();
}

bool I2cRegisterDevice::address(std::uint8_t addr_byte) {
    selected_ = (addr_byte >> 1) == address7_;
    if (!selected_) {
        return false;
    }
    ++transactions_;
    // A write transfer begins with the register address.
    pointer_next_ = (addr_byte & 1u) == 0;
    map_.begin();
    return true;
}

bool I2cRegisterDevice::write(std::uint8_t byte) {
    if (!selected_) {
        return false;
    }
    if (pointer_next_) {
        pointer_next_ = false;
        map_.set_pointer(byte);
    } else {
        map_.write_byte(byte);
    }
    return true;
}

std::uint8_t I2cRegisterDevice::read() {
    // 0xFF is what a master sees on a bus that nobody pulls low.
    return selected_ ? map_.read_byte() : std::uint8_t{0xFF};
}

void I2cRegisterDevice::stop() {
    selected_ = false;
    map_.end();
}

}  // namespace tw
