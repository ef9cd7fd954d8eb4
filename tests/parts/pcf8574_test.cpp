// PCF8574 against its datasheet: address, acknowledge, outputs after the
// acknowledge, quasi-bidirectional reads, the 100 kHz rating.
#include "parts/pcf8574.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "core/i2c_bus.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// Checks a simulated I/O expander over an I2C bus model: which address bytes it acknowledges, when
// written bytes reach its outputs, what a read returns and when it reports a speed above its
// rating. The fixture attaches one part at 0x27 and records its output events, while the write
// helper runs a whole transaction and returns the acknowledges. Read tests make the bus calls
// themselves, in the order start, address, read, stop. Results are compared with the part's state,
// the recorded events and the shared diagnostics.
class Pcf8574Test : public ::testing::Test {
protected:
    Diagnostics diag;
    I2cBus bus;
    // Declared after diag because members are built in declaration order and this initialiser uses
    // it.
    Pcf8574 pcf{"PCF8574", diag, 0x27};
    std::vector<std::uint8_t> outputs;

    void SetUp() override {
        bus.attach(pcf);
        pcf.on_output([this](std::uint8_t v) { outputs.push_back(v); });
    }
    // One write transaction at `hz`; the acknowledge of each byte.
    std::vector<bool> write(std::uint8_t addr_byte, const std::vector<std::uint8_t>& data,
                            double hz = 100'000.0) {
        std::vector<bool> acks;
        bus.start(hz);
        acks.push_back(bus.address(addr_byte, hz));
        // A refused byte does not end the loop, so the result has one entry for the address plus
        // one per data byte, and a test can see each refusal.
        for (auto b : data) {
            acks.push_back(bus.write(b, hz));
        }
        bus.stop();
        return acks;
    }
};

TEST_F(Pcf8574Test, PowerUpOutputsAllHigh) {
    EXPECT_EQ(pcf.outputs(), 0xFF);
    EXPECT_EQ(pcf.pins(), 0xFF);
}

struct AddressCase {
    std::uint8_t device7;
    // The byte as it goes over the bus: the 7-bit address shifted left by one, with bit 0 set for
    // a read. Device 0x27 gives 0x4E to write and 0x4F to read.
    std::uint8_t addr_byte;
    bool ack;
};

class Pcf8574Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Pcf8574Address, AcknowledgesOnlyItsOwnAddress) {
    Diagnostics diag;
    I2cBus bus;
    // Built here instead of using the fixture's part, whose address is fixed at 0x27.
    Pcf8574 pcf{"PCF8574", diag, GetParam().device7};
    bus.attach(pcf);
    bus.start(100e3);
    EXPECT_EQ(bus.address(GetParam().addr_byte, 100e3), GetParam().ack);
    bus.stop();
}

INSTANTIATE_TEST_SUITE_P(Addresses, Pcf8574Address,
                         ::testing::Values(AddressCase{0x27, 0x4E, true},   // write
                                           AddressCase{0x27, 0x4F, true},   // read
                                           AddressCase{0x27, 0x4C, false},  // 0x26
                                           AddressCase{0x27, 0x7E, false},  // 0x3F
                                           AddressCase{0x3F, 0x7E, true},   // A version
                                           AddressCase{0x20, 0x40, true}),
                         [](const auto& info) {
                             // Both values go into the name because GoogleTest needs unique names
                             // and device 0x27 occurs in four cases.
                             return fmt::format("device_0x{:02X}_byte_0x{:02X}", info.param.device7,
                                                info.param.addr_byte);
                         });

TEST_F(Pcf8574Test, EachAcknowledgedByteDrivesTheOutputs) {
    const auto acks = write(0x4E, {0x0C, 0x08, 0x3C, 0x38});
    EXPECT_EQ(acks, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(outputs, (std::vector<std::uint8_t>{0x0C, 0x08, 0x3C, 0x38}));
    EXPECT_EQ(pcf.outputs(), 0x38) << "every byte overwrites, the last one stays";
    // The address byte is not counted: five acknowledges, four data bytes.
    EXPECT_EQ(pcf.bytes_written(), 4u);
}

TEST_F(Pcf8574Test, OtherAddressesLeaveTheOutputs) {
    // 0x40 is a write to device 0x20, which is not on this bus. The 0x00 differs from the power-up
    // 0xFF, so a byte taken by mistake would show.
    write(0x40, {0x00});
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(pcf.outputs(), 0xFF);
}

struct LevelCase {
    const char* name;
    std::uint8_t latch;         // written before the read
    std::uint8_t external_low;  // pins something outside pulls low
    // Follows latch & ~external_low: 0xF0 with 0x30 pulled low reads as 0xC0.
    std::uint8_t read;          // the pin levels
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds only the parameter interface, since TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class Pcf8574Levels : public Pcf8574Test, public ::testing::WithParamInterface<LevelCase> {};

// Quasi-bidirectional: a 1 is a weak pull-up that an outside driver wins
// against; a 0 is driven low whatever the outside does.
TEST_P(Pcf8574Levels, ReadReturnsThePinLevels) {
    const auto c = GetParam();
    // Sets the latch and causes the single output event that the last check allows for.
    write(0x4E, {c.latch});
    pcf.set_external_low(c.external_low);
    bus.start(100e3);
    ASSERT_TRUE(bus.address(0x4F, 100e3));
    EXPECT_EQ(bus.read(100e3, false), c.read);
    bus.stop();
    EXPECT_EQ(pcf.outputs(), c.latch) << "a read leaves the outputs";
    EXPECT_EQ(outputs.size(), 1u) << "no output event from a read";
}

INSTANTIATE_TEST_SUITE_P(
    Datasheet, Pcf8574Levels,
    ::testing::Values(LevelCase{"all_inputs_released", 0xFF, 0x00, 0xFF},
                      LevelCase{"inputs_pulled_low", 0xFF, 0x5A, 0xA5},
                      LevelCase{"upper_inputs_lower_outputs", 0xF0, 0x30, 0xC0},
                      LevelCase{"driven_low_stays_low", 0x0F, 0x00, 0x0F},
                      LevelCase{"outside_cannot_pull_a_low_pin_high", 0x00, 0x00, 0x00},
                      LevelCase{"both_low", 0x3C, 0x0C, 0x30}),
    [](const auto& info) { return std::string(info.param.name); });

// Each byte is taken at the acknowledge before it: the address
// acknowledge, then the master's acknowledge of the byte before. After the
// master's NACK the part lets go of SDA.
TEST_F(Pcf8574Test, EachReadByteIsTakenAtTheAcknowledgeBeforeIt) {
    std::uint8_t low = 0x01;
    // Captures low by reference, so each change below is what the part finds at its next sampling.
    pcf.add_driver([&low] { return low; });
    bus.start(100e3);
    ASSERT_TRUE(bus.address(0x4F, 100e3));  // byte 1 taken here
    low = 0x02;
    EXPECT_EQ(bus.read(100e3, true), 0xFE);  // ACK: byte 2 taken now
    low = 0x04;
    EXPECT_EQ(bus.read(100e3, true), 0xFD);
    low = 0x08;
    EXPECT_EQ(bus.read(100e3, false), 0xFB);  // NACK: nothing more taken
    low = 0x10;
    // Had the part sampled again, 0x10 pulled low would read as 0xEF.
    EXPECT_EQ(bus.read(100e3, true), 0xFF) << "SDA released after the NACK";
    bus.stop();
    EXPECT_EQ(pcf.bytes_read(), 3u);
    EXPECT_EQ(pcf.transactions(), 0u) << "reads are not write transactions";
}

TEST_F(Pcf8574Test, WarnsAboveRated100kHzOncePerTransaction) {
    // Exactly 100 kHz is still within the rating.
    write(0x4E, {1, 2, 3}, 100'000.0);
    EXPECT_EQ(diag.count("i2c-too-fast"), 0u);
    // The address and three data bytes all run too fast, yet the count rises by one. The next
    // transaction adds its own warning.
    write(0x4E, {1, 2, 3}, 320'000.0);
    EXPECT_EQ(diag.count("i2c-too-fast"), 1u);
    EXPECT_NE(diag.warnings().back().message.find("320.0 kHz"), std::string::npos);
    write(0x4E, {4}, 320'000.0);
    EXPECT_EQ(diag.count("i2c-too-fast"), 2u);
    EXPECT_EQ(pcf.outputs(), 4) << "the model keeps working, it only reports";
}

TEST_F(Pcf8574Test, AbsentPartNeverAcknowledges) {
    pcf.set_presence(Pcf8574::Presence::Absent);
    // Run above the rating on purpose, so the empty diagnostics also cover the speed check.
    const auto acks = write(0x4E, {0x00}, 400'000.0);
    EXPECT_EQ(acks, (std::vector<bool>{false, false}));
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(diag.total(), 0u) << "a part that is not there reports nothing";
}

TEST_F(Pcf8574Test, NotAcknowledgingPartTakesNoData) {
    pcf.set_presence(Pcf8574::Presence::NotAcknowledging);
    // The address is still acknowledged here, unlike with an absent part; two data bytes show that
    // the refusal lasts past the first.
    const auto acks = write(0x4E, {0x00, 0x55});
    EXPECT_EQ(acks, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(pcf.outputs(), 0xFF);
}

}  // namespace
}  // namespace tw
