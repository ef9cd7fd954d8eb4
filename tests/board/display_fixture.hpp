#pragma once
// Shared by the I2C and LCD unit tests: boards with the bus and the tick
// set up, calls into the LCD unit, the transactions on the wire and the
// HD44780 instruction bytes decoded from the expander's writes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <fmt/ranges.h>
#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/i2c.hpp"
#include "parts/hd44780.hpp"
#include "core/i2c_bus.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/pcf8574.hpp"

namespace tw::test {

constexpr std::uint8_t kLcdAddress = 0x27;
constexpr std::uint8_t kLcdAddressByte = 0x4E;  // 0x27 << 1, write

// Standard-mode I2C at 100 kHz: one SCL period is 10 us = 160 core cycles.
constexpr std::uint64_t kSclPeriod = 160;                   // PCLK1 periods
constexpr Picoseconds kByteTime = 9 * kSclPeriod * kCycle;  // eight bits and the acknowledge
// Bus free time between a stop and the next start, standard mode (NXP
// UM10204, table 10: tBUF >= 4.7 us).
constexpr Picoseconds kTBuf = 75;  // 4.69 us, rounded down to whole cycles

// The firmware bounds each wait by a poll count worth 2 ms at the fastest
// poll and a few ms at most; a call that meets a stuck bus runs through at
// most three such waits (bus free, bus free after STOP, bus free after the
// software reset).
constexpr double kMaxWaitMs = 5.0;
constexpr double kMaxCallMs = 3 * kMaxWaitMs;

// HD44780 execution times at fosc = 270 kHz (datasheet table 6), scaled by
// 270 kHz / fosc.
constexpr double kClearMsAt270k = 1.52;
constexpr double kInstructionUsAt270k = 37.0;
inline double exec_ms(std::uint8_t instruction, double fosc) {
    const double scale = 270e3 / fosc;
    return (instruction == 0x01 || (instruction & 0xFEu) == 0x02 ? kClearMsAt270k
                                                                 : kInstructionUsAt270k / 1e3) *
           scale;
}

inline double ms_of(Picoseconds c) {
    return to_seconds(c) * 1e3;
}

// Warnings about the bus (the controller's and the expander's kinds); the
// bus tests write raw bytes to an LCD still in its power-up state, which it
// may well report.
inline std::vector<std::string> bus_warnings(const Diagnostics& d) {
    std::vector<std::string> v;
    for (const auto& w : d.warnings()) {
        if (w.kind.starts_with("i2c")) {
            v.push_back(w.kind + ": " + w.message);
        }
    }
    return v;
}

// ---------------------------------------------------------------- helpers

inline std::unique_ptr<Board> board_with_bus(BoardOptions opt = {}) {
    auto b = board_at_main(std::move(opt));
    EXPECT_TRUE(b->machine().call("i2c_init").returned);
    b->machine().bus().clear_trace();
    b->i2c1().clear_log();
    return b;
}

// i2c_init and systick_init_ms as main performs them, so delay() works.
inline std::unique_ptr<Board> board_with_bus_and_tick(BoardOptions opt = {}) {
    auto b = board_with_bus(std::move(opt));
    EXPECT_TRUE(b->machine().call("systick_init_ms", {kHsiHz}).returned);
    b->machine().bus().clear_trace();
    return b;
}

// Lets the stop condition requested by the last call reach the wire.
inline void settle(Board& b) {
    b.run_for(from_us(50));
}

inline CallResult write_i2c(Board& b, const std::vector<std::uint8_t>& bytes,
                            std::uint8_t addr7 = kLcdAddress) {
    auto& m = b.machine();
    m.write_memory(kScratch, bytes);
    return m.call(
        "lcd_write_i2c",
        {static_cast<std::uint32_t>(addr7), kScratch, static_cast<std::uint32_t>(bytes.size())},
        from_ms(100));
}

inline CallResult send_string(Board& b, const std::string& s) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    b.machine().write_memory(kScratch, bytes);
    return b.machine().call("lcd_send_string", {kScratch});
}

inline std::vector<I2cTransaction> log_of(Board& b) {
    const auto& l = b.i2c1().transactions();
    return {l.begin(), l.end()};
}

inline std::vector<std::uint8_t> data_of(const I2cTransaction& t) {
    std::vector<std::uint8_t> v;
    for (const auto& d : t.data) {
        v.push_back(d.value);
    }
    return v;
}

// A complete write on the bus: start, acknowledged address byte, the given
// data bytes each acknowledged, stop.
inline ::testing::AssertionResult complete_write(const I2cTransaction& t,
                                                 const std::vector<std::uint8_t>& data) {
    if (!t.on_bus) {
        return ::testing::AssertionFailure() << "transaction did not reach the bus";
    }
    if (!t.address_sent || t.address_byte != kLcdAddressByte || !t.address_acked) {
        return ::testing::AssertionFailure()
               << fmt::format("address byte 0x{:02X} sent={} acked={}, expected acked 0x{:02X}",
                              t.address_byte, t.address_sent, t.address_acked, kLcdAddressByte);
    }
    if (data_of(t) != data) {
        std::string got, want;
        for (auto x : data_of(t))
            got += fmt::format(" {:02X}", x);
        for (auto x : data)
            want += fmt::format(" {:02X}", x);
        return ::testing::AssertionFailure() << "data" << got << ", expected" << want;
    }
    for (const auto& d : t.data) {
        if (!d.acked) {
            return ::testing::AssertionFailure() << fmt::format("0x{:02X} not acked", d.value);
        }
    }
    if (t.end != I2cTransaction::End::Stop || !t.stop) {
        return ::testing::AssertionFailure() << "not ended by a stop condition";
    }
    return ::testing::AssertionSuccess();
}

// One instruction or character as the LCD unit sends it: nibble + E,
// nibble, nibble + E, nibble, backlight on, RW = 0. Decoded from the four
// expander bytes.
struct LcdByte {
    std::uint8_t value;
    bool rs;
    bool operator==(const LcdByte&) const = default;
};

inline ::testing::AssertionResult decode(const I2cTransaction& t, LcdByte& out) {
    if (t.data.size() != 4) {
        return ::testing::AssertionFailure() << t.data.size() << " data bytes, expected 4";
    }
    const auto d = data_of(t);
    const std::uint8_t low = d[0] & 0x0Fu;
    if ((low & 0x0Eu) != 0x0Cu) {
        return ::testing::AssertionFailure()
               << fmt::format("first byte 0x{:02X}: expected E, backlight, RW = 0", d[0]);
    }
    const std::uint8_t rs = low & 0x01u;
    const std::array<std::uint8_t, 4> ctl = {
        static_cast<std::uint8_t>(0x0Cu | rs), static_cast<std::uint8_t>(0x08u | rs),
        static_cast<std::uint8_t>(0x0Cu | rs), static_cast<std::uint8_t>(0x08u | rs)};
    for (int k = 0; k < 4; ++k) {
        if ((d[k] & 0x0Fu) != ctl[k]) {
            return ::testing::AssertionFailure()
                   << fmt::format("byte {} = 0x{:02X}: control bits 0x{:X}, expected 0x{:X}", k,
                                  d[k], d[k] & 0x0Fu, ctl[k]);
        }
    }
    if ((d[0] & 0xF0u) != (d[1] & 0xF0u) || (d[2] & 0xF0u) != (d[3] & 0xF0u)) {
        return ::testing::AssertionFailure() << "a nibble changed while E fell";
    }
    out = LcdByte{static_cast<std::uint8_t>((d[0] & 0xF0u) | (d[2] >> 4)), rs != 0};
    return ::testing::AssertionSuccess();
}

inline std::vector<std::uint8_t> instructions_of(const std::vector<I2cTransaction>& log) {
    std::vector<std::uint8_t> v;
    for (const auto& t : log) {
        LcdByte x{};
        EXPECT_TRUE(complete_write(t, data_of(t)));
        EXPECT_TRUE(decode(t, x));
        EXPECT_FALSE(x.rs) << "an instruction has RS = 0";
        v.push_back(x.value);
    }
    return v;
}

}  // namespace tw::test
