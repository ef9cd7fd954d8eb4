// The I2C bus drawn at bit level, read back as a logic analyser would and
// measured against the I2C-bus standard's (UM10204) characteristics of the SDA
// and SCL bus lines (standard mode and fast mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/i2c_wave.hpp"

namespace tw {
namespace {

struct Level {
    Picoseconds t;
    bool scl, sda;
};

// A logic analyser on the two lines: START, STOP, bytes and acknowledges.
std::string decode(const std::vector<Level>& w) {
    std::string out;
    bool scl = true, sda = true;
    int bits = 0;
    unsigned byte = 0;
    for (const auto& e : w) {
        if (scl && e.scl && sda != e.sda) {
            out += e.sda ? "P " : "S ";  // SDA moves while SCL is high
            bits = 0;
            byte = 0;
        } else if (!scl && e.scl) {  // rising SCL: sample SDA
            if (bits < 8) {
                byte = (byte << 1) | (e.sda ? 1u : 0u);
                ++bits;
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02X%c ", byte, e.sda ? 'N' : 'A');
                out += hex;
                bits = 0;
                byte = 0;
            }
        }
        scl = e.scl;
        sda = e.sda;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

// Clock settings as the STM32F4's I2C block produces them at 16 MHz
// (tHIGH and tLOW in PCLK1 periods, a condition half a period).
struct Mode {
    const char* name;
    I2cClock clock;
    bool fast;
};
constexpr Mode kModes[] = {
    {"standard_100kHz", {80, 80}, false},  // CCR = 80
    {"standard_50kHz", {160, 160}, false}, {"standard_10kHz", {800, 800}, false},
    {"fast_duty0_381kHz", {14, 28}, true},  // CCR = 14, Tlow = 2 x Thigh
    {"fast_duty1_320kHz", {18, 32}, true},  // CCR = 2, 9:16
};

// The I2C-bus standard's limits (UM10204, SDA and SCL bus lines), in seconds.
struct Limits {
    double f_scl_max, t_low_min, t_high_min, t_hd_sta_min, t_su_dat_min, t_vd_dat_max;
};
constexpr Limits kStandard{100e3, 4.7e-6, 4.0e-6, 4.0e-6, 250e-9, 3.45e-6};
constexpr Limits kFast{400e3, 1.3e-6, 0.6e-6, 0.6e-6, 100e-9, 0.9e-6};

using K = I2cSegment::Kind;

// The cases count in PCLK1 periods at 16 MHz; the wave takes board time.
constexpr Picoseconds kPclk = kResetClockPeriod;

I2cSegment seg(K kind, Picoseconds begin, Picoseconds end) {
    I2cSegment x;
    x.kind = kind;
    x.begin = begin * kPclk;
    x.end = end * kPclk;
    return x;
}

I2cSegment byte_seg(Picoseconds begin, Picoseconds end, I2cClock clock, std::uint8_t value,
                    bool ack, bool from_slave) {
    I2cSegment x = seg(K::Byte, begin, end);
    x.clock = I2cClock{clock.high * kPclk, clock.low * kPclk};
    x.value = value;
    x.ack = ack;
    x.from_slave = from_slave;
    return x;
}

double s(Picoseconds c) {
    return to_seconds(c);
}

// Two transactions as a master puts them on the bus: a write of an
// address and two bytes (the second not acknowledged, the software late
// before it), a stop; then a start, a read address, a byte from the slave
// that the master acknowledges, a repeated start, one more byte and a stop.
std::vector<Level> draw(const I2cClock& c) {
    std::vector<Level> w;
    I2cWave wave([&](Picoseconds t, bool scl, bool sda) { w.push_back({t, scl, sda}); });
    const Picoseconds half = c.period() / 2;
    Picoseconds t = 1000;
    const auto start = [&] {
        wave.add(seg(K::Start, t, t + half));
        t += half;
    };
    const auto stop = [&](Picoseconds late) {
        t += late;
        wave.add(seg(K::Stop, t, t + half));
        t += half + 500;
    };
    const auto byte = [&](std::uint8_t v, bool ack, bool from_slave, Picoseconds late) {
        t += late;  // SCL held low while the software is late
        wave.add(byte_seg(t, t + 9 * c.period(), c, v, ack, from_slave));
        t += 9 * c.period();
    };
    start();
    byte(0x4E, true, false, 0);
    byte(0xA5, true, false, 37);
    byte(0x3C, false, false, 0);
    stop(0);
    start();
    byte(0x4F, true, false, 3);
    byte(0x81, true, true, 0);
    start();
    byte(0x4E, true, false, 0);
    byte(0x00, true, false, 0);
    stop(5);
    wave.flush();
    return w;
}

class I2cWaveModes : public ::testing::TestWithParam<Mode> {};

TEST_P(I2cWaveModes, ALogicAnalyserReadsTheConditionsBytesAndAcknowledges) {
    const auto w = draw(GetParam().clock);
    EXPECT_EQ(decode(w), "S 4EA A5A 3CN P S 4FA 81A S 4EA 00A P");
    // SCL and SDA never change at the same instant (a sampling decoder
    // could read either order).
    for (std::size_t i = 1; i < w.size(); ++i) {
        EXPECT_FALSE(w[i].scl != w[i - 1].scl && w[i].sda != w[i - 1].sda) << "at " << w[i].t;
    }
    // Idle high at the end.
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w.back().scl && w.back().sda);
}

// The clock and data of every byte, and a start on a free bus, as the
// standard has them. A stop and a repeated start take the controller's
// half an SCL period and are drawn within it: only their order is checked
// here (the standard's tSU;STO and tSU;STA with the tLOW before them
// need more than that half period).
TEST_P(I2cWaveModes, ClockAndDataMeetTheBusTiming) {
    const Mode& m = GetParam();
    const Limits& lim = m.fast ? kFast : kStandard;
    std::vector<Level> w{{0, true, true}};  // idle before the first edge
    for (const auto& e : draw(m.clock)) {
        w.push_back(e);
    }
    // SCL high phases, each with whether SDA moved in it (a condition).
    struct High {
        Picoseconds rise, fall;
        bool condition;
    };
    std::vector<High> highs;
    std::vector<Picoseconds> data_changes;  // SDA moving while SCL is low
    std::vector<Picoseconds> idle_starts;   // SDA falling on a free bus
    bool idle = true;
    Picoseconds rise = 0;
    bool cond = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const auto& p = w[i - 1];
        const auto& e = w[i];
        if (!p.scl && e.scl) {
            rise = e.t;
            cond = false;
        } else if (p.scl && !e.scl) {
            highs.push_back({rise, e.t, cond});
            idle = false;
        }
        if (p.sda != e.sda) {
            if (!e.scl) {
                data_changes.push_back(e.t);
            } else {
                cond = true;
                if (!e.sda && idle) {
                    idle_starts.push_back(e.t);
                }
                idle = e.sda;  // after a stop the bus is free
            }
        }
    }
    ASSERT_GT(highs.size(), 40u);
    Picoseconds min_low = kNever, min_high = kNever, min_period = kNever;
    for (std::size_t i = 1; i < highs.size(); ++i) {
        if (highs[i].condition) {
            continue;  // a (repeated) start: not a clock of a byte
        }
        min_low = std::min(min_low, highs[i].rise - highs[i - 1].fall);
        min_high = std::min(min_high, highs[i].fall - highs[i].rise);
        if (!highs[i - 1].condition) {
            min_period = std::min(min_period, highs[i].rise - highs[i - 1].rise);
        }
    }
    // Data set-up to the next rising SCL, hold from the last falling SCL.
    Picoseconds min_su = kNever, min_hd = kNever, max_vd = 0;
    for (Picoseconds t : data_changes) {
        const auto next =
            std::find_if(highs.begin(), highs.end(), [t](const High& h) { return h.rise > t; });
        const auto prev =
            std::find_if(highs.rbegin(), highs.rend(), [t](const High& h) { return h.fall <= t; });
        if (next == highs.end() || next->condition) {
            continue;  // SDA set up for a stop or a repeated start
        }
        min_su = std::min(min_su, next->rise - t);
        if (prev != highs.rend()) {
            min_hd = std::min(min_hd, t - prev->fall);
            max_vd = std::max(max_vd, t - prev->fall);
        }
    }
    ASSERT_EQ(idle_starts.size(), 2u);
    Picoseconds min_hd_sta = kNever;
    for (Picoseconds t : idle_starts) {
        const auto fall =
            std::find_if(highs.begin(), highs.end(), [t](const High& h) { return h.fall > t; });
        ASSERT_NE(fall, highs.end());
        min_hd_sta = std::min(min_hd_sta, fall->fall - t);
    }
    EXPECT_LE(1.0 / s(min_period), lim.f_scl_max * 1.0001) << "fSCL";
    EXPECT_GE(s(min_low), lim.t_low_min) << "tLOW";
    EXPECT_GE(s(min_high), lim.t_high_min) << "tHIGH";
    EXPECT_GE(s(min_hd_sta), lim.t_hd_sta_min) << "tHD;STA";
    EXPECT_GE(s(min_su), lim.t_su_dat_min) << "tSU;DAT";
    EXPECT_GT(min_hd, 0u) << "tHD;DAT: SDA moves after SCL has fallen";
    EXPECT_LE(s(max_vd), lim.t_vd_dat_max) << "tVD;DAT and tVD;ACK";
}

INSTANTIATE_TEST_SUITE_P(Modes, I2cWaveModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// What the master leaves on the lines when its transfer ends early.
struct EndCase {
    const char* name;
    std::vector<I2cSegment> segments;
    std::string decoded;
    bool scl_at_end, sda_at_end;
};

class I2cWaveEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(I2cWaveEnds, LinesAsTheMasterLeavesThem) {
    const auto& c = GetParam();
    std::vector<Level> w;
    I2cWave wave([&](Picoseconds t, bool scl, bool sda) { w.push_back({t, scl, sda}); });
    for (const auto& seg : c.segments) {
        wave.add(seg);
    }
    wave.flush();
    EXPECT_EQ(decode(w), c.decoded);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().scl, c.scl_at_end);
    EXPECT_EQ(w.back().sda, c.sda_at_end);
}

constexpr I2cClock kSm{80, 80};
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cWaveEnds,
    ::testing::Values(
        // Arbitration lost at the second bit of 0x4E (a 1): two bits drawn,
        // then both lines let go.
        EndCase{"cut_byte_releases_both_lines",
                {seg(K::Start, 0, 80), byte_seg(80, 80 + 160 + 80, kSm, 0x4E, false, false)},
                "S",
                true,
                true},
        // Disabled between bytes: the clock held low is let go, no stop.
        EndCase{"released_after_a_byte",
                {seg(K::Start, 0, 80), byte_seg(80, 80 + 9 * 160, kSm, 0x4E, true, false),
                 seg(K::Release, 2000, 2000)},
                "S 4EA",
                true,
                true},
        // Clock held low after the byte until the software comes back.
        EndCase{"stretched_after_a_byte",
                {seg(K::Start, 0, 80), byte_seg(80, 80 + 9 * 160, kSm, 0x4E, true, false)},
                "S 4EA",
                false,
                true},
        // A read byte the master does not acknowledge, then a stop.
        EndCase{"read_byte_nacked_by_the_master",
                {seg(K::Start, 0, 80), byte_seg(80, 80 + 9 * 160, kSm, 0x4F, true, false),
                 byte_seg(1520, 1520 + 9 * 160, kSm, 0x5A, false, true), seg(K::Stop, 2960, 3040)},
                "S 4FA 5AN P",
                true,
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I2cWave, HoldsBackOnlyTheAcknowledgeLetGoAfterTheByte) {
    std::vector<Level> w;
    I2cWave wave([&](Picoseconds t, bool scl, bool sda) { w.push_back({t, scl, sda}); });
    wave.add(seg(K::Start, 0, 80));
    wave.add(byte_seg(80, 80 + 9 * 160, kSm, 0x4E, true, false));
    // The slave lets go of SDA after the ninth clock, within the data
    // valid time (0.9 us).
    ASSERT_TRUE(wave.pending_from().has_value());
    EXPECT_GT(*wave.pending_from(), (80 + 9 * 160u) * kPclk);
    EXPECT_LE(*wave.pending_from(), (80 + 9 * 160u) * kPclk + from_us(0.9));
    ASSERT_FALSE(w.empty());
    EXPECT_LE(w.back().t, (80 + 9 * 160u) * kPclk);
    EXPECT_FALSE(w.back().sda);  // still the acknowledge
    wave.flush();
    EXPECT_FALSE(wave.pending_from().has_value());
    EXPECT_TRUE(w.back().sda);
}

}  // namespace
}  // namespace tw
