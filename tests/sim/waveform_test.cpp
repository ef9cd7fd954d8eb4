// The board's waveforms of the shipped image as a logic analyser reads
// them: the display bus bit by bit (what the I2C controller did, the
// expander's acknowledges, the faults on the bus) and pins nothing drives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/vcd.hpp"
#include "support/programs.hpp"
#include "board/board_fixture.hpp"
#include "chip/i2c.hpp"

namespace tw {
namespace {

struct Change {
    std::uint64_t ns;
    char value;
};

struct Vcd {
    std::string timescale;
    std::map<std::string, std::vector<Change>> signals;  // by name
    // The changes of SCL and SDA, both levels after each time stamp.
    struct Bus {
        std::uint64_t ns;
        bool scl, sda;
    };
    std::vector<Bus> bus;
};

Vcd read_vcd(const std::string& path) {
    Vcd v;
    std::ifstream in(path);
    std::map<std::string, std::string> names;  // id -> name
    std::string line;
    std::uint64_t t = 0;
    bool scl = true, sda = true, dirty = false;
    const auto close_stamp = [&] {
        if (dirty) {
            v.bus.push_back({t, scl, sda});
            dirty = false;
        }
    };
    while (std::getline(in, line)) {
        if (line.rfind("$timescale", 0) == 0) {
            std::istringstream ss(line);
            std::string kw;
            ss >> kw >> v.timescale;
        } else if (line.rfind("$var", 0) == 0) {
            std::istringstream ss(line);
            std::string kw, type, width, id, name;
            ss >> kw >> type >> width >> id >> name;
            names[id] = name;
        } else if (!line.empty() && line[0] == '#') {
            close_stamp();
            t = std::stoull(line.substr(1));
        } else if (line.size() >= 2 && names.count(line.substr(1)) != 0) {
            const std::string& name = names[line.substr(1)];
            v.signals[name].push_back({t, line[0]});
            if (name == "I2C1_SCL_PB8") {
                scl = line[0] == '1';
                dirty = true;
            } else if (name == "I2C1_SDA_PB9") {
                sda = line[0] == '1';
                dirty = true;
            }
        }
    }
    close_stamp();
    return v;
}

// START, STOP, each byte (hex) with A or N for its ninth clock.
std::string decode(const std::vector<Vcd::Bus>& bus) {
    std::string out;
    bool scl = true, sda = true;
    int bits = 0;
    unsigned byte = 0;
    for (const auto& e : bus) {
        if (scl && e.scl && sda != e.sda) {
            out += e.sda ? " P" : " S";
            bits = 0;
            byte = 0;
        } else if (!scl && e.scl) {
            if (bits < 8) {
                byte = (byte << 1) | (e.sda ? 1u : 0u);
                ++bits;
            } else {
                out += fmt::format(" {:02X}{}", byte, e.sda ? 'N' : 'A');
                bits = 0;
                byte = 0;
            }
        }
        scl = e.scl;
        sda = e.sda;
    }
    return out;
}

// The same notation for what the controller logged.
std::string expected(const std::vector<I2cTransaction>& log) {
    std::string out;
    for (const auto& t : log) {
        if (!t.on_bus) {
            continue;
        }
        out += " S";
        if (t.address_sent) {
            out += fmt::format(" {:02X}{}", t.address_byte, t.address_acked ? 'A' : 'N');
        }
        for (const auto& b : t.data) {
            out += fmt::format(" {:02X}{}", b.value, b.acked ? 'A' : 'N');
        }
        if (t.end == I2cTransaction::End::Stop) {
            out += " P";
        }
    }
    return out;
}

struct DecodeCase {
    const char* name;
    bool expander_present, expander_acks;
};

class BusWaveforms : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(BusWaveforms, DecodeToTheTransactionsTheControllerLogged) {
    BoardOptions o;
    o.expander_present = GetParam().expander_present;
    o.expander_acks = GetParam().expander_acks;
    Board b(test::firmware(), o);
    const std::string path = test::scratch_path("bus.vcd");
    {
        std::ofstream file(path);
        VcdWriter vcd(b, file);
        b.run_until(from_seconds(1.2));
    }
    const Vcd v = read_vcd(path);
    std::remove(path.c_str());
    ASSERT_FALSE(b.i2c1().transactions().empty());
    const std::string got = decode(v.bus);
    EXPECT_EQ(got, expected(b.i2c1().transactions()));
    std::size_t nacks = 0;
    for (std::size_t at = got.find('N'); at != std::string::npos; at = got.find('N', at + 1)) {
        ++nacks;
    }
    EXPECT_EQ(nacks, b.i2c1().stats().nacks);
    // Time stamps only move forward (held-back changes are written in order).
    std::uint64_t last = 0;
    for (const auto& e : v.bus) {
        EXPECT_GE(e.ns, last);
        last = e.ns;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusWaveforms,
                         ::testing::Values(DecodeCase{"expander_present", true, true},
                                           DecodeCase{"no_expander", false, true},
                                           DecodeCase{"expander_not_acknowledging_data", true,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BusWaveforms, SdaHeldLowIsLowForTheWholeWindowAndTheBusClearClocksShow) {
    BoardOptions o;
    o.sda_low = {{0.04, 0.3}};  // during the LCD's set-up
    Board b(test::firmware(), o);
    const std::string path = test::scratch_path("held.vcd");
    {
        std::ofstream file(path);
        VcdWriter vcd(b, file);
        b.run_until(from_seconds(0.6));
    }
    const Vcd v = read_vcd(path);
    std::remove(path.c_str());
    const std::uint64_t from = VcdWriter::to_ns(from_seconds(0.04)),
                        to = VcdWriter::to_ns(from_seconds(0.3));
    bool sda_at_from = true;
    std::size_t scl_rises = 0;
    bool scl = true;
    bool released_as_stop = false;
    for (const auto& e : v.bus) {
        if (e.ns < from) {
            sda_at_from = e.sda;
        } else if (e.ns < to) {
            EXPECT_FALSE(e.sda) << "SDA high at " << e.ns << " ns inside the window";
            scl_rises += !scl && e.scl ? 1 : 0;
        } else if (e.ns == to) {
            released_as_stop = e.sda && e.scl;
        }
        scl = e.scl;
    }
    EXPECT_TRUE(sda_at_from);
    EXPECT_GE(scl_rises, 1u) << "the firmware clocks SCL to free the bus";
    EXPECT_TRUE(released_as_stop) << "SDA rises with SCL high at the end of the window";
}

TEST(Waveforms, NanosecondTimescaleAndUndrivenPinsAsZ) {
    Board b(test::firmware());
    const std::string path = test::scratch_path("pins.vcd");
    {
        std::ofstream file(path);
        VcdWriter vcd(b, file);
        b.run_until(from_seconds(0.3));
    }
    const Vcd v = read_vcd(path);
    std::remove(path.c_str());
    EXPECT_EQ(v.timescale, "1ns");
    struct First {
        const char* name;
        char at_reset;
    };
    // STEP and DIR float until the firmware sets the pins up; the terminal
    // drives RX, the VCP input's pull-up holds TX high and the board's
    // pull-ups hold the bus high.
    for (const First f :
         {First{"STEP_PA0", 'z'}, First{"DIR_PA1", 'z'}, First{"USART2_TX_PA2", '1'},
          First{"USART2_RX_PA3", '1'}, First{"I2C1_SCL_PB8", '1'}, First{"I2C1_SDA_PB9", '1'}}) {
        const auto it = v.signals.find(f.name);
        ASSERT_NE(it, v.signals.end()) << f.name;
        ASSERT_FALSE(it->second.empty()) << f.name;
        EXPECT_EQ(it->second.front().ns, 0u) << f.name;
        EXPECT_EQ(it->second.front().value, f.at_reset) << f.name;
    }
    // Once driven, DIR never floats again; USART2_TX never floats at all.
    ASSERT_GE(v.signals.at("DIR_PA1").size(), 2u) << "DIR is driven";
    for (const char* name : {"DIR_PA1", "USART2_TX_PA2"}) {
        const auto& ch = v.signals.at(name);
        for (std::size_t i = 1; i < ch.size(); ++i) {
            EXPECT_NE(ch[i].value, 'z') << name << " at " << ch[i].ns;
        }
    }
}

// With --spi-flash the flash's lines are on the waveform, each frame bit
// by bit: the first command a program sends (READ ID, 0x9F, mode 0, MSB
// first) is on MOSI at the rising SCK edges while the chip select is low,
// at 4 MHz (125 ns high, 125 ns low); SCK idles low between frames.
TEST(SpiWaveform, FlashFramesBitByBit) {
    BoardOptions o;
    o.spi_flash_file = test::scratch_path("flash.bin");
    Board b(ElfImage::load(test::program_path("spiflash")), o);
    const std::string path = test::scratch_path("spi.vcd");
    {
        std::ofstream file(path);
        VcdWriter vcd(b, file);
        b.run_until(from_ms(2));
    }
    const Vcd v = read_vcd(path);
    const auto& sck = v.signals.at("SPI2_SCK_PB13");
    const auto& mosi = v.signals.at("SPI2_MOSI_PB15");
    const auto& cs = v.signals.at("FLASH_CS_PB12");
    const auto level_at = [](const std::vector<Change>& c, std::uint64_t ns) {
        char l = 'x';
        for (const auto& e : c) {
            if (e.ns > ns) {
                break;
            }
            l = e.value;
        }
        return l;
    };
    std::vector<std::uint64_t> rising;
    for (std::size_t i = 1; i < sck.size(); ++i) {
        if (sck[i].value == '1' && sck[i - 1].value == '0') {
            rising.push_back(sck[i].ns);
        }
    }
    ASSERT_GE(rising.size(), 8u);
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) {
        const auto t = rising[static_cast<std::size_t>(k)];
        EXPECT_EQ(level_at(cs, t), '0');
        byte = byte << 1 | (level_at(mosi, t) == '1' ? 1u : 0u);
    }
    EXPECT_EQ(byte, 0x9Fu);
    EXPECT_EQ(rising[1] - rising[0], 250u);
    EXPECT_EQ(level_at(sck, rising[0] + 125), '0');
    EXPECT_EQ(level_at(sck, rising[0] + 124), '1');
}

}  // namespace
}  // namespace tw
