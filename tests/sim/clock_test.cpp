// The clock tree on the board, run by a test program that starts it as
// firmware does (tests/programs/clock100.c): 100 MHz from the HSE bypass
// through the PLL. The test watches the pins and the terminal as a bench
// would: SysTick's pin toggles every 1 ms, TIM2's PWM has a 1 us period,
// USART2's text arrives at 115 200 baud, I2C1 clocks at 100 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

struct Edges {
    std::vector<Picoseconds> rises, falls;
};

class Clock100 : public ::testing::Test {
protected:
    explicit Clock100(std::uint32_t latency_shortfall = 0, bool clock_outputs = false,
                      BoardOptions options = {})
        : image(ElfImage::load(test::program_path("clock100"))), board(image, options) {
        auto record = [this](Edges& e) {
            return [this, &e](bool level) {
                (level ? e.rises : e.falls).push_back(board.scheduler().now());
            };
        };
        board.mcu().pin({'A', 5}).on_change(record(systick_pin));
        board.mcu().pin({'B', 10}).on_change(record(tim2_pin));
        board.mcu().pin({'A', 8}).on_change(record(mco1_pin));
        board.mcu().pin({'C', 9}).on_change(record(mco2_pin));
        board.machine().write_u32(board.machine().symbol("latency_shortfall"), latency_shortfall);
        board.machine().write_u32(board.machine().symbol("clock_outputs"), clock_outputs ? 1 : 0);
    }
    std::size_t clock_tree_warnings(const std::string& containing) {
        const auto& w = board.machine().diag().warnings();
        return static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [&](const Warning& x) {
            return x.kind == "clock-tree" && x.message.find(containing) != std::string::npos;
        }));
    }
    ElfImage image;
    Board board;
    Edges systick_pin, tim2_pin, mco1_pin, mco2_pin;
};

TEST_F(Clock100, ResetStateReadsAsTheHardwareHoldsIt) {
    board.run_for(from_ms(1));
    // HSIRDY after RCC_CR = HSION; ARR 1234, APB1RSTR read back while set,
    // ARR back at its reset value after the pulse.
    const auto log = test::event_log(board.machine());
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], 2u) << "HSIRDY";
    EXPECT_EQ(log[1], 1234u);
    EXPECT_EQ(log[2], 2u) << "APB1RSTR.TIM3RST reads back";
    EXPECT_EQ(log[3], 0xFFFFu) << "TIM3_ARR reset value";
}

TEST_F(Clock100, RunsAt100MHzFromTheHseThroughThePll) {
    board.run_for(from_ms(20));
    const auto log = test::event_log(board.machine());
    ASSERT_EQ(log.size(), 6u) << "the program finished";
    EXPECT_EQ(log[4], 0x100u);
    const auto& c = board.mcu().rcc().clocks();
    EXPECT_EQ(c.sysclk, 100'000'000u);
    EXPECT_EQ(c.hclk, 100'000'000u);
    EXPECT_EQ(c.pclk1, 50'000'000u);
    EXPECT_EQ(c.pclk2, 100'000'000u);
    EXPECT_EQ(c.tim_apb1, 100'000'000u) << "twice PCLK1: APB1 prescaler 2";
    EXPECT_EQ(board.mcu().rcc().read(0x08, 4) & 0xCu, 0x8u) << "SWS = PLL";
    EXPECT_EQ(clock_tree_warnings(""), 0u);
    // The core's cycle time is 10 ns: 1 ms is 100 000 cycles.
    Machine& m = board.machine();
    const Picoseconds t0 = m.now();
    const CoreCycles c0 = m.cycles();
    board.run_for(from_ms(1));
    EXPECT_EQ((m.cycles() - c0) * 10'000u, m.now() - t0);
}

TEST_F(Clock100, SysTickEveryMillisecondExactly) {
    board.run_for(from_ms(20));
    const auto& r = systick_pin.rises;
    const auto& f = systick_pin.falls;
    ASSERT_GE(r.size(), 8u);
    ASSERT_GE(f.size(), 8u);
    // The handler toggles the pin: a rise every 2 ms, a fall between.
    for (std::size_t k = 1; k < r.size(); ++k) {
        EXPECT_EQ(r[k] - r[k - 1], from_ms(2)) << k;
    }
    for (std::size_t k = 0; k + 1 < r.size(); ++k) {
        const auto fall = std::upper_bound(f.begin(), f.end(), r[k]);
        ASSERT_NE(fall, f.end());
        EXPECT_EQ(*fall - r[k], from_ms(1)) << k;
    }
    // The core's own count between two handlers: 100 000 cycles of 10 ns,
    // give or take the entry latency, which depends on the instruction in
    // flight in the idle loop (a taken branch: up to 3 cycles).
    const auto cycles = board.machine().read_u32(board.machine().symbol("tick_cycles"));
    EXPECT_GE(cycles, 100'000u - 3u);
    EXPECT_LE(cycles, 100'000u + 3u);
}

TEST_F(Clock100, Tim2CountsTheHundredMegahertzTimerClock) {
    board.run_for(from_ms(20));
    const auto& r = tim2_pin.rises;
    const auto& f = tim2_pin.falls;
    ASSERT_GE(r.size(), 100u);
    // ARR 99 at 100 MHz: 1 us; CCR3 50: 500 ns high.
    for (std::size_t k = r.size() - 50; k < r.size(); ++k) {
        EXPECT_EQ(r[k] - r[k - 1], from_us(1)) << k;
    }
    const auto fall = std::upper_bound(f.begin(), f.end(), r[r.size() - 2]);
    ASSERT_NE(fall, f.end());
    EXPECT_EQ(*fall - r[r.size() - 2], from_ns(500));
}

TEST_F(Clock100, Usart2At115200From50MHzReachesTheTerminal) {
    board.run_for(from_ms(20));
    EXPECT_EQ(board.terminal().text(), "100 MHz\n");
    EXPECT_EQ(board.terminal().framing_errors(), 0u);
    EXPECT_NEAR(board.usart2().baud(), 115'207.4, 0.1) << "50 MHz / (16 x 27.125)";
}

TEST_F(Clock100, I2c1At100kHzWithFreq50) {
    board.run_for(from_ms(20));
    auto& i2c = board.mcu().i2c("I2C1");
    EXPECT_DOUBLE_EQ(i2c.scl_hz(), 100'000.0);
    EXPECT_EQ(board.machine().diag().count("i2c-freq"), 0u) << "FREQ 50 = PCLK1 50 MHz";
    ASSERT_FALSE(i2c.transactions().empty());
    const auto& t = i2c.transactions().back();
    EXPECT_EQ(t.address_byte, 0x4Eu);
    EXPECT_TRUE(t.address_acked);
    ASSERT_EQ(t.data.size(), 1u);
    EXPECT_EQ(t.data[0].value, 0x08u);
    // The data byte, eight bits and the acknowledge, takes nine SCL periods
    // of 10 us after the software's DR write (a few hundred ns after ADDR);
    // at 16 MHz the same CCR would give 28.1 us periods.
    EXPECT_GE(t.data[0].end - t.address_end, from_us(90));
    EXPECT_LT(t.data[0].end - t.address_end, from_us(91));
    const auto log = test::event_log(board.machine());
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[5], 0x12Cu);
}

class Clock100Outputs : public Clock100 {
protected:
    Clock100Outputs() : Clock100(0, true) {}
};

// MCO1 = HSE / 4 and MCO2 = SYSCLK / 5 as square waves on PA8 and PC9.
TEST_F(Clock100Outputs, ClockOutputsOnTheirPins) {
    board.run_for(from_ms(3));
    EXPECT_EQ(board.mcu().mco1().hz(), 2'000'000u);
    EXPECT_EQ(board.mcu().mco2().hz(), 20'000'000u);
    struct Case {
        const Edges& e;
        Picoseconds period;
    };
    for (const Case c : {Case{mco1_pin, from_ns(500)}, Case{mco2_pin, from_ns(50)}}) {
        ASSERT_GE(c.e.rises.size(), 100u);
        ASSERT_GE(c.e.falls.size(), 100u);
        const std::size_t n = c.e.rises.size();
        EXPECT_EQ(c.e.rises[n - 1] - c.e.rises[n - 2], c.period);
        EXPECT_EQ(c.e.rises[n - 1] - c.e.rises[n - 101], 100 * c.period) << "no drift";
        const auto fall = std::upper_bound(c.e.falls.begin(), c.e.falls.end(), c.e.rises[n - 2]);
        ASSERT_NE(fall, c.e.falls.end());
        EXPECT_EQ(*fall - c.e.rises[n - 2], c.period / 2);
    }
}

class Clock100TwoWaitStates : public Clock100 {
protected:
    Clock100TwoWaitStates() : Clock100(1) {}
};

TEST_F(Clock100TwoWaitStates, TooFewWaitStatesWarnNamingBoth) {
    board.run_for(from_ms(5));
    EXPECT_EQ(clock_tree_warnings("LATENCY = 2 wait states is too few for HCLK 100 MHz"), 1u);
    EXPECT_EQ(clock_tree_warnings("3 needed"), 1u);
    EXPECT_EQ(board.mcu().rcc().clocks().hclk, 100'000'000u) << "the board runs on nevertheless";
}

// With a crystal instead of the Nucleo's clock (--hse), the program's HSE
// bypass start never becomes ready: it waits at HSERDY, on the HSI.
class Clock100Crystal : public Clock100 {
protected:
    static BoardOptions crystal() {
        BoardOptions o;
        o.hse_crystal_hz = 25'000'000;
        return o;
    }
    Clock100Crystal() : Clock100(0, false, crystal()) {}
};

TEST_F(Clock100Crystal, BypassFindsNoClockOnOscIn) {
    board.run_for(from_ms(5));
    EXPECT_EQ(test::event_log(board.machine()).size(), 4u) << "waiting for HSERDY";
    EXPECT_EQ(board.mcu().rcc().read(0x00, 4) & (1u << 17), 0u);
    EXPECT_EQ(clock_tree_warnings("HSEON with HSEBYP: the board has a 25 MHz crystal"), 1u);
    EXPECT_EQ(board.machine().core_clock().hz, 16'000'000u);
}

// RCC_PLLCFGR on the board (RM0383 6.3.2, tests/programs/pllcfgr.c): bit 29
// is reserved and reads 1 from reset, through stores that clear it and
// that set it; the PLL fields read back as stored; the PLL then runs from
// a set-up stored with bit 29 clear.
TEST(Pllcfgr, ReservedBit29ReadsOneAndThePllRunsFromTheFieldsStored) {
    const ElfImage image = ElfImage::load(test::program_path("pllcfgr"));
    Board board(image);
    Machine& m = board.machine();
    board.run_for(from_ms(5));
    constexpr std::uint32_t kPll = 8u | (100u << 6) | (4u << 24);
    constexpr std::uint32_t kBit29 = 1u << 29;
    // Reset; bit 29 cleared by the store; set by it; all ones, where the
    // reserved 31:30, 28, 23, 21:18 and 15 read 0.
    EXPECT_EQ(test::event_log(m),
              (std::vector<std::uint32_t>{0x24003010u, kPll | kBit29, kPll | kBit29, 0x2F437FFFu,
                                          0x100u}));
    EXPECT_EQ(board.mcu().rcc().read(0x04, 4), kPll | kBit29);
    EXPECT_EQ(board.mcu().rcc().clocks().sysclk, 100'000'000u) << "16 MHz / 8 x 100 / 2";
    EXPECT_EQ(board.mcu().rcc().clocks().pclk1, 50'000'000u);
    const Picoseconds t0 = m.now();
    const CoreCycles c0 = m.cycles();
    board.run_for(from_ms(1));
    EXPECT_EQ((m.cycles() - c0) * 10'000u, m.now() - t0) << "10 ns per core cycle";
    EXPECT_EQ(m.diag().total(), 0u);
}

}  // namespace
}  // namespace tw
