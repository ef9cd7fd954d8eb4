// The register-map device as small I2C chips behave: a register address
// written first, data bytes at the pointer, reads latched per register,
// the auto-increment rules, read-only and write-1-clear bits.
#include "parts/register_device.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/i2c_bus.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// 0x00 TEMP (read-only), 0x01 CONFIG (rw, bit 7 a w1c flag), 0x02 and
// 0x03 plain, 0x10 an ID high up: 0x04..0x0F are not in the map.
RegisterMapLayout sensor_map(AutoIncrement inc = AutoIncrement::Always, unsigned width = 8,
                             bool big_endian = true) {
    RegisterMapLayout m;
    m.width_bits = width;
    m.big_endian = big_endian;
    m.increment = inc;
    const std::uint32_t all = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    m.registers = {
        {"ID", 0x10, 0xA5u & all, all, 0},
        {"TEMP", 0x00, 0x19u & all, all, 0},
        {"CONFIG", 0x01, 0x80, 0, 0x80},
        {"TLOW", 0x02, 0x4B, 0, 0},
        {"THIGH", 0x03, 0x50, 0, 0},
    };
    return m;
}

TEST(RegisterMap, WritesLandAtThePointerAndMoveToTheNextMappedRegister) {
    RegisterMap m(sensor_map());
    m.begin();
    m.set_pointer(0x02);
    m.write_byte(0x11);  // TLOW
    m.write_byte(0x22);  // THIGH
    m.write_byte(0x33);  // past 0x03 the next register is ID (0x10), read-only
    m.write_byte(0x44);  // then back to the lowest, TEMP, read-only
    m.end();
    EXPECT_EQ(m.value(0x02), 0x11u);
    EXPECT_EQ(m.value(0x03), 0x22u);
    EXPECT_EQ(m.value(0x10), 0xA5u);
    EXPECT_EQ(m.value(0x00), 0x19u);
    EXPECT_EQ(m.counts().read_only_writes, 2u);
    EXPECT_EQ(m.pointer(), 0x01);
}

struct IncrementCase {
    const char* name;
    AutoIncrement rule;
    std::uint8_t address_byte;
    std::vector<std::uint8_t> expected;  // three bytes read from there
};

class RegisterMapIncrement : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(RegisterMapIncrement, ReadsFollowTheRule) {
    RegisterMap m(sensor_map(GetParam().rule));
    m.begin();
    m.set_pointer(GetParam().address_byte);
    m.end();
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(m.read_byte());
    }
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RegisterMapIncrement,
    ::testing::Values(IncrementCase{"always", AutoIncrement::Always, 0x01, {0x80, 0x4B, 0x50}},
                      IncrementCase{"always_wraps", AutoIncrement::Always, 0x10, {0xA5, 0x19, 0x80}},
                      IncrementCase{"never", AutoIncrement::Never, 0x02, {0x4B, 0x4B, 0x4B}},
                      // bit 7 of the address byte asks for the increment
                      IncrementCase{"msb_set", AutoIncrement::AddressMsb, 0x82, {0x4B, 0x50, 0xA5}},
                      IncrementCase{"msb_clear", AutoIncrement::AddressMsb, 0x02, {0x4B, 0x4B, 0x4B}},
                      // an address the map lacks reads 0 and moves on to the next above it
                      IncrementCase{"unmapped", AutoIncrement::Always, 0x05, {0x00, 0xA5, 0x19}}),
    [](const auto& info) { return test::case_name(info.param.name); });

TEST(RegisterMap, ReadOnlyAndWriteOneClearBitsKeepTheirMeaning) {
    RegisterMapLayout l = sensor_map();
    // CONFIG: bits 7:6 read-only (as a field), bit 5 w1c, the rest rw.
    l.registers[2] = {"CONFIG", 0x01, 0xE0, 0xC0, 0x20};
    RegisterMap m(l);
    std::vector<std::uint32_t> changes;
    m.on_write([&](unsigned a, std::uint32_t v) {
        EXPECT_EQ(a, 0x01u);
        changes.push_back(v);
    });
    m.set_pointer(0x01);
    m.write_byte(0x0F);  // clears nothing (bit 5 written 0), sets 3:0
    EXPECT_EQ(m.value(0x01), 0xEFu);
    m.set_pointer(0x01);
    m.write_byte(0x3F);  // bit 5 written 1: cleared; 7:6 stay
    EXPECT_EQ(m.value(0x01), 0xDFu);
    m.set_pointer(0x01);
    m.write_byte(0x1F);  // nothing changes: no listener call
    EXPECT_EQ(m.value(0x01), 0xDFu);
    EXPECT_EQ(changes, (std::vector<std::uint32_t>{0xEF, 0xDF}));
    // The device itself may set read-only bits.
    m.set_value(0x00, 0x2A);
    m.set_pointer(0x00);
    EXPECT_EQ(m.read_byte(), 0x2A);
}

TEST(RegisterMap, WideRegistersInEitherByteOrderAndPartialWritesDropped) {
    for (const bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        RegisterMap m(sensor_map(AutoIncrement::Always, 16, big));
        m.set_pointer(0x02);
        m.write_byte(0x12);
        m.write_byte(0x34);
        EXPECT_EQ(m.value(0x02), big ? 0x1234u : 0x3412u);
        m.write_byte(0x56);  // THIGH's first byte, then the transfer ends
        m.end();
        EXPECT_EQ(m.value(0x03), 0x50u);
        EXPECT_EQ(m.counts().partial_writes, 1u);
        // Reads are latched at the first byte: a change between the two
        // bytes does not tear the value.
        m.set_pointer(0x02);
        const std::uint8_t first = m.read_byte();
        m.set_value(0x02, 0xFFFF);
        const std::uint8_t second = m.read_byte();
        EXPECT_EQ(big ? (first << 8 | second) : (second << 8 | first), big ? 0x1234 : 0x3412);
    }
}

TEST(RegisterMap, RefusesLayoutsItCannotHold) {
    RegisterMapLayout l = sensor_map();
    l.width_bits = 12;
    EXPECT_THROW(RegisterMap{l}, std::invalid_argument);
    l = sensor_map();
    l.registers.push_back({"TWIN", 0x02, 0, 0, 0});
    EXPECT_THROW(RegisterMap{l}, std::invalid_argument);
}

TEST(I2cRegisterDevice, WriteThePointerThenReadAfterARepeatedStart) {
    I2cBus bus;
    I2cRegisterDevice dev("sensor", 0x48, sensor_map());
    bus.attach(dev);
    constexpr double hz = 100e3;
    // Another address: not acknowledged, nothing changes.
    bus.start(hz);
    EXPECT_FALSE(bus.address(0x49 << 1, hz));
    bus.stop();
    EXPECT_EQ(dev.transactions(), 0u);

    bus.start(hz);
    ASSERT_TRUE(bus.address(0x48 << 1, hz));
    EXPECT_TRUE(bus.write(0x02, hz));  // the pointer
    EXPECT_TRUE(bus.write(0x60, hz));  // TLOW
    bus.start(hz);                     // repeated start, read
    ASSERT_TRUE(bus.address(0x48 << 1 | 1, hz));
    // The pointer moved past TLOW: THIGH, then ID.
    EXPECT_EQ(bus.read(hz, true), 0x50);
    EXPECT_EQ(bus.read(hz, false), 0xA5);
    bus.stop();
    EXPECT_EQ(dev.registers().value(0x02), 0x60u);
    // A read transaction alone goes on from the pointer.
    bus.start(hz);
    ASSERT_TRUE(bus.address(0x48 << 1 | 1, hz));
    EXPECT_EQ(bus.read(hz, false), 0x19);
    bus.stop();
    EXPECT_EQ(dev.transactions(), 3u);
}

}  // namespace
}  // namespace tw
