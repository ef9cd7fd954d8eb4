// Reads over I2C1 on the board, by a test program (tests/programs/
// i2cread.c; the shipped firmware only writes): the manual's one-, two- and
// five-byte receive procedures against the PCF8574's pins, and a driver that
// polls the HD44780's busy flag through the backpack instead of waiting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "board/board.hpp"
#include "chip/i2c.hpp"
#include "core/elf_image.hpp"
#include "parts/hd44780.hpp"
#include "parts/pcf8574.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

constexpr std::uint8_t kWrite = 0x4E, kRead = 0x4F;  // 0x27

// What outside parts pull low on the expander's pins: a new pattern every
// 37 us, faster than a byte (90 us at 100 kHz), so a byte taken at the wrong
// moment reads a different value.
std::uint8_t pattern_at(Picoseconds t) {
    const auto k = static_cast<std::uint32_t>(t / from_us(37));
    return static_cast<std::uint8_t>((k * 0x9Du) ^ (k >> 3));
}

class I2cReadProgram : public ::testing::Test {
protected:
    I2cReadProgram() : image(ElfImage::load(test::program_path("i2cread"))), board(image) {
        board.i2c1().on_transaction_end([this](const I2cTransaction& t) { log.push_back(t); });
        board.expander().add_driver([this] {
            return static_cast<std::uint8_t>((driving ? pattern_at(board.scheduler().now()) : 0) |
                                             also_low);
        });
    }
    // Runs until the program has logged `marker` and 100 us more (the stop
    // of its last read on the wire); the log up to the marker.
    std::vector<std::uint32_t> run_to(std::uint32_t marker) {
        for (int step = 0; step < 20000; ++step) {
            auto l = test::event_log(board.machine());
            const auto at = std::find(l.begin(), l.end(), marker);
            if (at != l.end()) {
                l.erase(at + 1, l.end());
                board.run_for(from_us(100));
                return l;
            }
            board.run_for(from_us(10));
        }
        ADD_FAILURE() << "the program never logged 0x" << std::hex << marker;
        return {};
    }
    std::vector<const I2cTransaction*> reads() const {
        std::vector<const I2cTransaction*> out;
        for (const auto& t : log) {
            if (t.address_byte == kRead) {
                out.push_back(&t);
            }
        }
        return out;
    }

    ElfImage image;
    Board board;
    std::vector<I2cTransaction> log;
    bool driving = true;
    std::uint8_t also_low = 0;
};

// Each byte is the pins' levels at the acknowledge clock before it (the
// address acknowledge, then the master's acknowledge of the byte before):
// the latch 0xFA with what outside pulls low.
TEST_F(I2cReadProgram, OneTwoAndFiveByteReadsReturnTheInputLevels) {
    const auto got = run_to(0x1B0);
    const auto rd = reads();
    ASSERT_GE(rd.size(), 3u);
    std::vector<std::uint32_t> want{0x1A0};
    for (std::size_t k = 0; k < 3; ++k) {
        const I2cTransaction& t = *rd[k];
        const std::size_t n = k == 0 ? 1 : k == 1 ? 2 : 5;
        ASSERT_EQ(t.data.size(), n) << "read " << k << ": no extra byte clocked";
        EXPECT_TRUE(t.address_acked);
        EXPECT_EQ(t.end, I2cTransaction::End::Stop);
        for (std::size_t i = 0; i < n; ++i) {
            const Picoseconds taken = i == 0 ? t.address_end : t.data[i - 1].end;
            const auto level = static_cast<std::uint8_t>(0xFA & ~pattern_at(taken));
            EXPECT_EQ(t.data[i].value, level) << "read " << k << " byte " << i;
            EXPECT_EQ(t.data[i].acked, i + 1 < n) << "NACK on the last byte only";
            want.push_back(level);
        }
    }
    want.push_back(0x1B0);
    EXPECT_EQ(got, want) << "what software got from DR";
    EXPECT_EQ(board.diag().total(), 0u);
}

// A clear display keeps BF = 1 for 1.52 ms from the E edge that strobed its
// second nibble. Every busy-flag read the program makes shows BF as it is at
// the moment the expander takes the pins, and the program writes its next
// character as soon as BF has dropped.
TEST_F(I2cReadProgram, BusyFlagPollSeesTheClearDisplayAndProceedsWhenItDrops) {
    driving = false;
    const auto l = run_to(0x1D0);
    // The clear: the write transaction 0x0C 0x08 0x1C 0x18; E falls with 0x18.
    Picoseconds t_clear = 0;
    std::size_t after = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& d = log[i].data;
        if (log[i].address_byte == kWrite && d.size() == 4 && d[0].value == 0x0C &&
            d[1].value == 0x08 && d[2].value == 0x1C && d[3].value == 0x18) {
            t_clear = d[3].end;
            after = i + 1;
        }
    }
    ASSERT_GT(t_clear, 0u);
    const Picoseconds t_ready = t_clear + from_us(1520);
    // The reads after it come in pairs: BF and AC 6..4, then AC 3..0.
    std::vector<std::pair<Picoseconds, std::uint8_t>> high;
    std::size_t next_write = 0;
    bool second = false;
    for (std::size_t i = after; i < log.size(); ++i) {
        if (log[i].address_byte == kWrite && log[i].data.size() == 4) {
            next_write = i;  // the 'O'
            break;
        }
        if (log[i].address_byte != kRead) {
            continue;
        }
        ASSERT_EQ(log[i].data.size(), 1u);
        const std::uint8_t v = log[i].data[0].value;
        if (!second) {
            high.emplace_back(log[i].address_end, v);
        } else {
            EXPECT_EQ(v & 0xF0, 0x00) << "AC 3..0 after a clear";
        }
        second = !second;
    }
    ASSERT_GT(next_write, 0u);
    ASSERT_GE(high.size(), 2u);
    std::size_t busy_polls = 0;
    for (const auto& [t, v] : high) {
        EXPECT_EQ((v & 0x80) != 0, t < t_ready) << "BF at " << t << ", ready at " << t_ready;
        EXPECT_EQ(v & 0x70, 0x00) << "AC 6..4 after a clear";
        busy_polls += (v & 0x80) != 0 ? 1 : 0;
    }
    EXPECT_GE(busy_polls, 1u) << "the poll saw the clear running";
    EXPECT_EQ(busy_polls, high.size() - 1) << "it stopped at the first BF = 0";
    // The program's own view: 0x1C0, the polls (BF and AC, full bytes), 0x1D0.
    ASSERT_GE(l.size(), high.size() + 2);
    ASSERT_EQ(*(l.end() - 2 - static_cast<long>(high.size())), 0x1C0u);
    const std::vector<std::uint32_t> polls(l.end() - 1 - static_cast<long>(high.size()),
                                           l.end() - 1);
    EXPECT_EQ(polls.back(), 0x00u);
    EXPECT_EQ(polls.front(), 0x80u);
    // It went on at once: the 'O' started within one poll of BF dropping.
    const Picoseconds poll_period = high[1].first - high[0].first;
    EXPECT_LT(log[next_write].start - t_ready, 2 * poll_period);
    EXPECT_EQ(log[next_write].data[0].value, 0x4D) << "'O', upper nibble, RS, E";
    EXPECT_EQ(board.lcd().rows()[0].substr(0, 2), "OK");
    EXPECT_EQ(board.diag().count("lcd-busy"), 0u) << "nothing strobed in while busy";
    EXPECT_EQ(board.diag().total(), 0u);
}

// The power-up busy time of the internal reset (10 ms), polled with the
// 8-bit interface: one E pulse per read.
TEST_F(I2cReadProgram, PowerUpBusyPolledInEightBitMode) {
    driving = false;
    const auto l = run_to(0x1C0);
    const auto b0 = std::find(l.begin(), l.end(), 0x1B0u);
    ASSERT_NE(b0, l.end());
    const std::uint32_t polls = *(b0 + 1);
    ASSERT_GE(polls, 2u);
    // The 8-bit polls are reads of 0x4F right after the five-byte read.
    const auto rd = reads();
    ASSERT_GE(rd.size(), 3 + polls);
    for (std::uint32_t i = 0; i < polls; ++i) {
        const I2cTransaction& t = *rd[3 + i];
        EXPECT_EQ((t.data[0].value & 0x80) != 0, t.address_end < from_ms(10)) << "poll " << i;
    }
}

// Software that gets the order wrong gets what the chip does (RM0383
// 18.3.3): STOP set only after RxNE of a one-byte read finds a second byte
// already being clocked in, acknowledged, and left in DR; a two-byte read
// without POS NACKs the first byte and, the NACK not stopping the master,
// clocks in the second, NACKed too, from an expander that has let SDA go:
// BTF sets, and a stop then gives the two bytes.
TEST_F(I2cReadProgram, WrongOrdersGetWhatTheChipGives) {
    driving = false;
    const auto l = run_to(0x1E0);
    const auto e = std::find(l.begin(), l.end(), 0x1D0u);
    ASSERT_EQ(l.end() - e, 8);
    const std::vector<std::uint32_t> tail(e + 1, l.end());
    // The pins read the latch left by the last busy-flag read (0xFA).
    EXPECT_EQ(tail, (std::vector<std::uint32_t>{0xFA, 1, 0xFA, 1, 0xFA, 0xFF, 0x1E0}));
    const auto rd = reads();
    ASSERT_GE(rd.size(), 2u);
    const I2cTransaction& late_stop = *rd[rd.size() - 2];
    const I2cTransaction& no_pos = *rd.back();
    ASSERT_EQ(late_stop.data.size(), 2u) << "an extra byte read";
    EXPECT_TRUE(late_stop.data[0].acked);
    EXPECT_TRUE(late_stop.data[1].acked) << "no NACK before the stop";
    ASSERT_EQ(no_pos.data.size(), 2u) << "the NACK does not stop the master";
    EXPECT_FALSE(no_pos.data[0].acked) << "ACK = 0 without POS NACKs the byte being received";
    EXPECT_FALSE(no_pos.data[1].acked);
    EXPECT_EQ(board.diag().count("i2c-read-not-nacked"), 1u);
    EXPECT_EQ(board.diag().total(), 1u);
}

// A missing NACK against an expander whose next byte starts 0, 0, 1: it
// keeps SDA low through the stop (BUSY stays 1, PB9 reads low) until two SCL
// clocks by hand move it on to a 1 bit.
TEST_F(I2cReadProgram, MissingNackHoldsSdaUntilClockedByHand) {
    driving = false;
    run_to(0x1E0);
    also_low = 0xC0;  // P7, P6
    const auto l = run_to(0x1F0);
    const auto e = std::find(l.begin(), l.end(), 0x1E0u);
    const std::vector<std::uint32_t> tail(e + 1, l.end());
    // The byte read, BUSY after the stop, PB9, clocks by hand, BUSY after.
    EXPECT_EQ(tail, (std::vector<std::uint32_t>{0x3A, 1, 0, 2, 0, 0x1F0}));
    EXPECT_EQ(board.diag().count("i2c-read-not-nacked"), 2u);
    EXPECT_FALSE(board.i2c_bus().sda_held_low());
}

// A scan of every 7-bit address (tests/programs/i2cscan.c): the expander at
// 0x27 answers, the 111 others are not acknowledged (AF, RM0383 18.3.3),
// each a warning of that kind and nothing else; with those accepted the
// scan runs clean under --strict, and without, it does not. The byte the
// program then writes to the expander drops the LCD's E, RS and RW together
// from their power-on levels: a note (lcd-hold), which --strict ignores.
TEST(I2cScan, FindsTheExpanderAloneAndRunsCleanUnderStrictWithTheNacksAccepted) {
    const ElfImage image = ElfImage::load(test::program_path("i2cscan"));
    Board b(image);
    b.run_until(from_ms(100));
    EXPECT_EQ(test::event_log(b.machine()), (std::vector<std::uint32_t>{0x27u, 0x100u, 112u}));
    EXPECT_EQ(b.diag().count("i2c-address-nack"), 111u);
    EXPECT_EQ(b.diag().total(), 111u) << "no other warning";
    ASSERT_EQ(b.diag().notes().size(), 1u);
    EXPECT_EQ(b.diag().notes()[0].kind, "lcd-hold");
    for (const auto& [allow, expected] :
         {std::pair{" --allow-warning i2c-address-nack", 0}, std::pair{"", 3}}) {
        const std::string cmd =
            fmt::format("{} --strict{} --lcd none -q --time 0.1 {} >/dev/null 2>&1",
                        TARNWICK_SIM_EXE, allow, test::program_path("i2cscan"));
        const int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == expected) << cmd << ": " << rc;
    }
}

}  // namespace
}  // namespace tw
