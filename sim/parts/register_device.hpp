#pragma once
// A register-map device: the shape most small I2C and SPI chips have
// (sensors, real-time clocks, port expanders with a command byte). A
// pointer (the register address the master wrote first) selects a
// register; data bytes written after it go into the register, data bytes
// read come out of it.
//
// Registers are 8, 16, 24 or 32 bits wide (one width for the whole map),
// sent most significant byte first (big-endian) unless the map says
// little-endian. A register written byte by byte takes its new value when
// its last byte has arrived; fewer bytes (a stop in the middle) change
// nothing. A register read is latched at its first byte, so that its bytes
// belong together.
//
// Every bit of a register is one of:
//   read-write   takes the value written;
//   read-only    keeps its value whatever is written (its reset value, or
//                what the device itself sets: set_value());
//   write-1-clear  a 1 written clears it, a 0 leaves it (a status flag).
//
// Auto-increment rule, after each whole register read or written:
//   always  the pointer moves to the next register of the map (the next
//           higher address it has; from the highest back to the lowest);
//   never   the pointer stays: further bytes repeat the same register;
//   msb     as always when bit 7 of the register address byte the master
//           sent was set, as never when it was clear (the pointer is the
//           low 7 bits).
// A pointer at an address the map does not have reads 0x00 and ignores
// what is written; with auto-increment it moves to the next register the
// map has above it.
//
// I2cRegisterDevice is the map on an I2C bus at a 7-bit address: a write
// transaction sends the register address then data; a read transaction
// (usually after a repeated start) reads from the pointer. Every byte is
// acknowledged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/i2c_bus.hpp"
#include "core/scheduler.hpp"

namespace tw {

struct DeviceRegister {
    std::string name;
    unsigned address = 0;
    std::uint32_t reset = 0;
    std::uint32_t read_only = 0;      // bits that writes do not change
    std::uint32_t write_1_clear = 0;  // bits a 1 written clears
};

enum class AutoIncrement : std::uint8_t { Always, Never, AddressMsb };

struct RegisterMapLayout {
    unsigned width_bits = 8;  // 8, 16, 24 or 32
    bool big_endian = true;
    AutoIncrement increment = AutoIncrement::Always;
    std::vector<DeviceRegister> registers;  // addresses unique, below 0x100
};

class RegisterMap {
public:
    explicit RegisterMap(RegisterMapLayout layout);

    const RegisterMapLayout& layout() const noexcept { return layout_; }
    unsigned bytes_per_register() const noexcept { return layout_.width_bits / 8; }

    // ---- the bus side
    // A new transfer: the byte count within a register starts again (a
    // partial register write is dropped).
    void begin();
    // The register address byte of a write transfer.
    void set_pointer(std::uint8_t address_byte);
    // A data byte written at the pointer.
    void write_byte(std::uint8_t byte);
    // A data byte read at the pointer.
    std::uint8_t read_byte();
    // The transfer ends (a stop, or a repeated start).
    void end() { begin(); }

    // ---- the device side
    std::uint8_t pointer() const noexcept { return pointer_; }
    // The register's value now; nullopt for an address the map lacks.
    std::optional<std::uint32_t> value(unsigned address) const;
    // The device itself sets a register (read-only bits included).
    void set_value(unsigned address, std::uint32_t v);
    // Called with (address, new value) when a master's write changed a
    // register.
    void on_write(std::function<void(unsigned, std::uint32_t)> listener) {
        listeners_.push_back(std::move(listener));
    }

    // What the master did.
    struct Counts {
        std::uint64_t registers_written = 0;  // whole registers committed
        std::uint64_t registers_read = 0;     // whole registers sent
        std::uint64_t read_only_writes = 0;   // writes that tried to change read-only bits
        std::uint64_t unmapped = 0;           // register accesses at an address the map lacks
        std::uint64_t partial_writes = 0;     // registers left with some of their bytes
    };
    const Counts& counts() const noexcept { return counts_; }

private:
    int index_of(unsigned address) const;  // -1: none
    void advance();
    std::uint32_t mask() const noexcept;

    RegisterMapLayout layout_;
    std::vector<std::uint32_t> values_;
    std::uint8_t pointer_ = 0;
    bool increment_ = true;  // the rule as it applies to the present pointer
    unsigned byte_ = 0;      // bytes of the present register done
    std::uint32_t shift_ = 0;  // the register being written or read, as far as it has come
    bool writing_ = false;     // shift_ holds written bytes
    std::vector<std::function<void(unsigned, std::uint32_t)>> listeners_;
    Counts counts_;
};

class I2cRegisterDevice final : public I2cDevice {
public:
    I2cRegisterDevice(std::string name, std::uint8_t address7, RegisterMapLayout layout);

    const std::string& name() const noexcept { return name_; }
    std::uint8_t address7() const noexcept { return address7_; }
    RegisterMap& registers() noexcept { return map_; }
    const RegisterMap& registers() const noexcept { return map_; }
    // Transactions addressed to it (its address acknowledged).
    std::uint64_t transactions() const noexcept { return transactions_; }

    void start() override;
    bool address(std::uint8_t addr_byte) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void stop() override;

private:
    std::string name_;
    std::uint8_t address7_;
    RegisterMap map_;
    bool selected_ = false;
    bool pointer_next_ = false;  // the next byte written is the register address
    std::uint64_t transactions_ = 0;
};

}  // namespace tw
