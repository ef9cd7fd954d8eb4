// RCC against RM0383 chapter 6: enable and reset registers, the fields the
// hardware holds, oscillator start-up, the switch, the interrupt flags, CSR
// and BDCR. Offsets and bits as the manual gives them.
#include <gtest/gtest.h>

#include <vector>

#include "chip/rcc.hpp"

namespace tw {
namespace {

// RM0383 6.3: offsets.
constexpr std::uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C, AHB1RSTR = 0x10,
                        APB1RSTR = 0x20, APB2RSTR = 0x24, AHB1ENR = 0x30, APB1ENR = 0x40,
                        BDCR = 0x70, CSR = 0x74;
// RCC_CR bits.
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                        HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25, PLLI2SON = 1u << 26,
                        PLLI2SRDY = 1u << 27;
constexpr std::uint32_t HSICAL_MASK = 0xFFu << 8;
// PLLCFGR: M = 4, N = 100, P = 2 (00), source HSE (bit 22), Q = 4:
// 8 MHz / 4 * 100 / 2 = 100 MHz.
constexpr std::uint32_t kPll100FromHse8 = 4u | (100u << 6) | (0u << 16) | (1u << 22) | (4u << 24);

struct RccFixture : ::testing::Test {
    Diagnostics d;
    Scheduler s;
    Rcc r{d, s};
    std::uint32_t cr() { return r.read(CR, 4); }
    void run_us(double us) { s.run_until(s.now() + from_us(us)); }
};

TEST_F(RccFixture, EnableBitsReadBackAndGate) {
    EXPECT_EQ(r.read(AHB1ENR, 4), 0u);
    // AHB1ENR.GPIOBEN is bit 1; APB1ENR.TIM2EN bit 0, TIM3EN bit 1, I2C1EN bit 21.
    EXPECT_FALSE(r.enabled(ClockBus::AHB1, 1));
    r.write(AHB1ENR, 4, 0x2);
    r.write(APB1ENR, 4, 0x200002);
    EXPECT_TRUE(r.enabled(ClockBus::AHB1, 1));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, 1));
    EXPECT_TRUE(r.enabled(ClockBus::APB1, 21));
    EXPECT_FALSE(r.enabled(ClockBus::APB1, 0));
    EXPECT_EQ(r.read(APB1ENR, 4), 0x200002u);
}

// Every enable and reset register holds exactly the bits RM0383 6.3.5 to
// 6.3.12 give it.
TEST(Rcc, EnableAndResetRegistersHoldTheirBlocksBits) {
    struct Case {
        std::uint32_t offset, bits;
    };
    for (const Case c : {Case{0x30, 0x0060109Fu}, Case{0x34, 0x00000080u}, Case{0x40, 0x10E2C80Fu},
                         Case{0x44, 0x00177931u}, Case{0x10, 0x0060109Fu}, Case{0x14, 0x00000080u},
                         Case{0x20, 0x10E2C80Fu}, Case{0x24, 0x00177931u}}) {
        Diagnostics d;
        Scheduler s;
        Rcc r(d, s);
        r.write(c.offset, 4, 0xFFFFFFFFu);
        EXPECT_EQ(r.read(c.offset, 4), c.bits) << std::hex << "offset 0x" << c.offset;
    }
}

// Each block of the chip description with an RCC bit has its enable and
// reset bit there, and the registers hold no bit without a block.
TEST(Rcc, EnableAndResetBitsAreThoseOfTheChipsBlocks) {
    Diagnostics d;
    Scheduler s;
    Rcc r(d, s);
    const std::pair<ClockBus, std::uint32_t> regs[] = {
        {ClockBus::AHB1, 0x30}, {ClockBus::AHB2, 0x34}, {ClockBus::APB1, 0x40},
        {ClockBus::APB2, 0x44}};
    for (const auto& [bus, enr] : regs) {
        std::uint32_t bits = 0;
        for (const auto& b : stm32f411::blocks()) {
            if (b.bus == bus && b.rcc_bit >= 0) {
                bits |= 1u << b.rcc_bit;
            }
        }
        r.write(enr, 4, 0xFFFFFFFFu);
        r.write(enr - 0x20, 4, 0xFFFFFFFFu);  // xxxRSTR
        EXPECT_EQ(r.read(enr, 4), bits) << std::hex << "offset 0x" << enr;
        EXPECT_EQ(r.read(enr - 0x20, 4), bits) << std::hex << "offset 0x" << enr - 0x20;
    }
}

// Reserved bits keep their reset value: PLLCFGR bit 29 resets to 1 and
// stays 1 whatever is written (RM0383 6.3.2).
TEST_F(RccFixture, ReservedBitsOfPllcfgrKeepTheirResetValue) {
    EXPECT_EQ(r.read(PLLCFGR, 4), 0x24003010u);
    r.write(PLLCFGR, 4, 0x04401904u);
    EXPECT_EQ(r.read(PLLCFGR, 4), 0x24401904u);
    r.write(PLLCFGR, 4, 0xFFFFFFFFu);
    EXPECT_EQ(r.read(PLLCFGR, 4), 0x2F437FFFu) << "PLLM, PLLN, PLLP, PLLSRC, PLLQ and bit 29";
}

// The fields the hardware sets read what it holds, whatever is written.
TEST_F(RccFixture, ReadOnlyFieldsIgnoreWrites) {
    const std::uint32_t cal = cr() & HSICAL_MASK;
    r.write(CR, 4, HSION);  // the plain store of a library's "HSI on"
    EXPECT_EQ(cr() & (HSION | HSIRDY), HSION | HSIRDY);
    EXPECT_EQ(cr() & HSICAL_MASK, cal);
    r.write(CR, 4, 0xFFFFFFFFu & ~(HSEON | PLLON | PLLI2SON | (1u << 19)));
    EXPECT_EQ(cr() & (HSERDY | PLLRDY | PLLI2SRDY), 0u) << "nothing started, nothing ready";
    EXPECT_EQ(cr() & HSICAL_MASK, cal);
    // SWS (CFGR bits 3:2) shows the HSI whatever is written there.
    r.write(CFGR, 4, 0x0000000Cu);
    EXPECT_EQ(r.read(CFGR, 4) & 0xFu, 0x0u);
    // CSR reset flags (bits 31:25) after power-on: POR, PIN, BOR; writes leave them,
    // RMVF (bit 24) clears them.
    EXPECT_EQ(r.read(CSR, 4), 0x0E000000u);
    r.write(CSR, 4, 0xFE000000u);
    EXPECT_EQ(r.read(CSR, 4), 0x0E000000u);
    r.write(CSR, 4, 1u << 24);
    EXPECT_EQ(r.read(CSR, 4), 0u);
}

// The HSI cannot be stopped while it is SYSCLK (RM0383 6.3.1).
TEST_F(RccFixture, HsiInUseKeepsRunning) {
    r.write(CR, 4, 0);
    EXPECT_EQ(cr() & (HSION | HSIRDY), HSION | HSIRDY);
}

// Start-up and lock times: the flag is 0 just before, 1 at the time.
struct StartCase {
    const char* name;
    std::uint32_t offset, on_bits, ready_bit;
    double us;  // the start-up time
};

class RccStartUp : public RccFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RccStartUp, ReadyFlagSetsAfterItsStartUpTime) {
    const auto c = GetParam();
    if (c.offset == CR && (c.on_bits & PLLON) != 0) {
        r.write(PLLCFGR, 4, kPll100FromHse8 & ~(1u << 22));  // from the HSI (ready)
    }
    const Picoseconds t0 = s.now();
    r.write(c.offset, 4, r.read(c.offset, 4) | c.on_bits);
    EXPECT_EQ(r.read(c.offset, 4) & c.ready_bit, 0u);
    s.run_until(t0 + from_us(c.us) - 1);
    EXPECT_EQ(r.read(c.offset, 4) & c.ready_bit, 0u) << "1 ps early";
    s.run_until(t0 + from_us(c.us));
    EXPECT_EQ(r.read(c.offset, 4) & c.ready_bit, c.ready_bit);
    // Off again: the flag drops.
    r.write(c.offset, 4, r.read(c.offset, 4) & ~c.on_bits);
    EXPECT_EQ(r.read(c.offset, 4) & c.ready_bit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Oscillators, RccStartUp,
                         ::testing::Values(StartCase{"HseBypassSixPeriodsOf8MHz", CR,
                                                     HSEON | HSEBYP, HSERDY, 0.75},
                                           StartCase{"PllLock", CR, PLLON, PLLRDY, 100.0},
                                           StartCase{"PllI2sLock", CR, PLLI2SON, PLLI2SRDY, 100.0},
                                           StartCase{"Lsi", CSR, 1u << 0, 1u << 1, 15.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rcc, HseCrystalNeedsTheOscillatorNotTheBypass) {
    Diagnostics d;
    Scheduler s;
    Rcc r(d, s, RccOscillators{25'000'000, false});
    r.write(CR, 4, HSION | HSEON | HSEBYP);
    s.run_until(from_ms(10));
    EXPECT_EQ(r.read(CR, 4) & HSERDY, 0u);
    EXPECT_EQ(d.count("clock-tree"), 1u);
    r.write(CR, 4, HSION);
    r.write(CR, 4, HSION | HSEON);
    const Picoseconds t0 = s.now();
    s.run_until(t0 + from_ms(2) - 1);
    EXPECT_EQ(r.read(CR, 4) & HSERDY, 0u);
    s.run_until(t0 + from_ms(2));
    EXPECT_EQ(r.read(CR, 4) & HSERDY, HSERDY);
}

// SW asks, SWS answers when the source is ready; the tree follows SWS.
TEST_F(RccFixture, SwitchWaitsForThePllThenTheTreeRunsFromIt) {
    std::vector<std::uint64_t> hclk;
    r.on_clocks_changed = [&] { hclk.push_back(r.clocks().hclk); };
    r.write(CR, 4, cr() | HSEON | HSEBYP);
    run_us(1);
    r.write(PLLCFGR, 4, kPll100FromHse8);
    r.write(CR, 4, cr() | PLLON);
    // HPRE /1, PPRE1 /2 (100), PPRE2 /1, SW = PLL.
    r.write(CFGR, 4, (4u << 10) | 2u);
    EXPECT_EQ(r.read(CFGR, 4) & 0xCu, 0x0u) << "SWS: still the HSI";
    EXPECT_EQ(r.clocks().hclk, 16'000'000u);
    EXPECT_EQ(r.clocks().pclk1, 8'000'000u) << "the APB1 prescaler acts at once";
    run_us(100);
    EXPECT_EQ(r.read(CFGR, 4) & 0xCu, 0x8u) << "SWS: the PLL";
    EXPECT_EQ(r.clocks().hclk, 100'000'000u);
    EXPECT_EQ(r.clocks().pclk1, 50'000'000u);
    EXPECT_EQ(r.clocks().tim_apb1, 100'000'000u);
    ASSERT_FALSE(hclk.empty());
    EXPECT_EQ(hclk.back(), 100'000'000u);
    // The PLL drives SYSCLK: PLLON and the HSE it runs from stay on.
    r.write(CR, 4, HSION);
    EXPECT_EQ(cr() & (PLLON | PLLRDY | HSEON | HSERDY), PLLON | PLLRDY | HSEON | HSERDY);
}

TEST_F(RccFixture, ResetBitHoldsTheBlockUntilCleared) {
    std::vector<std::pair<ClockBus, unsigned>> resets;
    r.on_block_reset = [&](ClockBus b, unsigned bit) { resets.emplace_back(b, bit); };
    r.write(APB1RSTR, 4, 1u << 1);  // TIM3RST
    EXPECT_EQ(r.read(APB1RSTR, 4), 1u << 1);
    EXPECT_TRUE(r.held_in_reset(ClockBus::APB1, 1));
    r.write(APB1RSTR, 4, 1u << 1);  // still set: no new pulse
    r.write(APB1RSTR, 4, 0);
    EXPECT_FALSE(r.held_in_reset(ClockBus::APB1, 1));
    r.write(AHB1RSTR, 4, 1u << 0);  // GPIOARST
    r.write(APB2RSTR, 4, 1u << 4);  // USART1RST
    ASSERT_EQ(resets.size(), 3u);
    EXPECT_EQ(resets[0], std::make_pair(ClockBus::APB1, 1u));
    EXPECT_EQ(resets[1], std::make_pair(ClockBus::AHB1, 0u));
    EXPECT_EQ(resets[2], std::make_pair(ClockBus::APB2, 4u));
}

// CIR: PLLRDYF (bit 4) sets at lock with PLLRDYIE (bit 12) and asserts the
// interrupt; PLLRDYC (bit 20) clears it. Without the enable no flag.
TEST_F(RccFixture, ReadyInterruptFlagFollowsItsEnable) {
    std::vector<bool> irq;
    r.on_irq = [&](bool l) { irq.push_back(l); };
    r.write(CR, 4, cr() | PLLI2SON);
    run_us(100);
    EXPECT_EQ(r.read(CIR, 4), 0u);
    r.write(CIR, 4, 1u << 12);
    r.write(PLLCFGR, 4, kPll100FromHse8 & ~(1u << 22));
    r.write(CR, 4, cr() | PLLON);
    run_us(100);
    EXPECT_EQ(r.read(CIR, 4), (1u << 12) | (1u << 4));
    r.write(CIR, 4, (1u << 12) | (1u << 20));
    EXPECT_EQ(r.read(CIR, 4), 1u << 12);
    EXPECT_EQ(irq, (std::vector<bool>{true, false}));
}

TEST_F(RccFixture, BackupDomainIsWriteProtectedUntilDbp) {
    bool dbp = false;
    r.backup_writable = [&] { return dbp; };
    r.write(BDCR, 4, 1u);  // LSEON
    EXPECT_EQ(r.read(BDCR, 4), 0u);
    EXPECT_EQ(d.count("backup-domain"), 1u);
    dbp = true;
    r.write(BDCR, 4, 1u);
    const Picoseconds t0 = s.now();
    s.run_until(t0 + from_seconds(2.0) - 1);
    EXPECT_EQ(r.read(BDCR, 4), 1u);
    s.run_until(t0 + from_seconds(2.0));
    EXPECT_EQ(r.read(BDCR, 4), 3u) << "LSERDY";
}

TEST_F(RccFixture, ForbiddenSwitchValueIsReported) {
    r.write(CFGR, 4, 3u);
    EXPECT_EQ(d.count("clock-tree"), 1u);
    EXPECT_EQ(r.read(CFGR, 4) & 0xCu, 0u);
    EXPECT_EQ(r.clocks().sysclk, 16'000'000u);
}

}  // namespace
}  // namespace tw
