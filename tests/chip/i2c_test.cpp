// I2C1 master transmitter and receiver against RM0383 section 18 (event
// sequences EV5, EV6, EV7, EV8, BTF, AF; ACK and POS; BUSY/MSL/TRA; SWRST),
// the SCL timing formulas and the TRISE rule.
#include "chip/i2c.hpp"
#include "support/unit_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "chip/gpio.hpp"
#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "core/i2c_bus.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/pcf8574.hpp"
#include "support/irq_sink.hpp"

namespace tw {
namespace {

// RM0383 18.6: register offsets and bits, as the manual gives them.
namespace reg {
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14,
                        SR2 = 0x18, CCR = 0x1C, TRISE = 0x20, FLTR = 0x24;
}
// CR1
constexpr std::uint32_t PE = 1u << 0, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10,
                        POS = 1u << 11, SWRST = 1u << 15;
// CR2
constexpr std::uint32_t ITERREN = 1u << 8, ITEVTEN = 1u << 9, ITBUFEN = 1u << 10;
// SR1
constexpr std::uint32_t SB = 1u << 0, ADDR = 1u << 1, BTF = 1u << 2, RXNE = 1u << 6, TXE = 1u << 7,
                        ARLO = 1u << 9, AF = 1u << 10;
// SR2
constexpr std::uint32_t MSL = 1u << 0, BUSY = 1u << 1, TRA = 1u << 2;
// CCR
constexpr std::uint32_t FS = 1u << 15, DUTY = 1u << 14;
// I2C1 on PB8 (SCL) and PB9 (SDA), AF4.
constexpr unsigned kAf4 = 4;

// Event and error interrupt numbers as handed to the controller. FakeIrqSink is indexed with the
// same values, so irq.level[kEvIrq] follows the event line and irq.level[kErIrq] the error line.
constexpr int kEvIrq = 31, kErIrq = 32;

// A part that records what it sees on the bus, with the time.
struct Probe final : I2cDevice {
    // The default address 0x27 is what the tests' address bytes carry: 0x27 shifted left by one is
    // 0x4E for a write and 0x4F for a read.
    explicit Probe(Scheduler& s, std::uint8_t a7 = 0x27) : sched(s), addr7(a7) {}
    Scheduler& sched;
    std::uint8_t addr7;
    // Cleared, it makes write() refuse data bytes; the address is still acknowledged, so a test
    // can reach the data phase and get its NACK there.
    bool ack_data = true;
    bool selected = false;
    std::vector<std::string> seen;
    std::vector<Picoseconds> when;
    // Label and time are pushed together, so seen[i] and when[i] describe the same event.
    // Everything below logs through here to keep the two vectors the same length.
    void log(std::string e) {
        seen.push_back(std::move(e));
        when.push_back(sched.now());
    }
    void start() override { log("S"); }
    // The whole byte is logged in decimal, R/W bit included, before the match is decided. A
    // foreign address therefore still leaves a trace: 0x40 logs "A64" and returns false, because
    // 0x40 >> 1 is 0x20 and not 0x27.
    bool address(std::uint8_t b) override {
        log("A" + std::to_string(b));
        selected = (b >> 1) == addr7;
        return selected;
    }
    bool write(std::uint8_t b) override {
        log("W" + std::to_string(b));
        return ack_data;
    }
    // Bytes sent to the master in reads, in order (0xFF once they run out).
    std::vector<std::uint8_t> out;
    // Counts read() calls rather than bytes available, so it runs on past out.size(). The tests
    // compare it with the number of bytes the master clocked, including ones software did not
    // want.
    std::size_t sent = 0;
    std::uint8_t read() override {
        const std::uint8_t v = sent < out.size() ? out[sent] : 0xFF;
        ++sent;
        log("R" + std::to_string(v));
        return v;
    }
    // The master's answer to the byte just read, logged in lower case so that "a" and "n" cannot
    // be confused with the "A" of an address.
    void read_acknowledged(bool ack) override { log(ack ? "a" : "n"); }
    void stop() override { log("P"); }
};

// Shared set-up for the controller tests: one I2C block on port B with a recording slave on its
// bus. Declaration order matters, since members are constructed top to bottom and the controller
// takes the scheduler, diagnostics, interrupt sink, bus and port declared above it. The pins start
// unrouted and the block disabled; each test calls route() and an enable helper as it needs.
class I2cControllerTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irq;
    I2cBus bus;
    GpioPort gpiob{'B', GpioPort::port_b_reset(), diag, sched};
    // The two pin lists are SCL first, then SDA. Each names port, pin and alternate function, and
    // the test of unrouted pins relies on the controller checking that the port really is set up
    // that way.
    I2cController i2c{"I2C1",
                      diag,
                      sched,
                      irq,
                      kEvIrq,
                      kErIrq,
                      bus,
                      SignalPins({{&gpiob, 8, kAf4}}),
                      SignalPins({{&gpiob, 9, kAf4}})};
    Probe probe{sched};

    void SetUp() override {
        // Times in these tests are PCLK1 periods.
        i2c.set_clock(testing_support::kUnitClock);
        diag.time_source = [this] { return sched.now(); };
        // Stands for the bus resistors. An open-drain output can pull low but not drive high, so a
        // released line needs a pull to read as 1.
        gpiob.set_external_pull(8, true);
        gpiob.set_external_pull(9, true);
        bus.attach(probe);
    }

    // Not a passive look: reading SR1 and SR2 takes part in the flag-clearing sequences, even
    // inside an EXPECT. Where a test must not disturb them it uses i2c.sr1() instead.
    std::uint32_t rd(std::uint32_t off) { return i2c.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { i2c.write(off, 4, v); }
    // Read-modify-write, so PE, ACK and POS survive when START or STOP is added. On CR1 it also
    // writes back a START or STOP that is still pending.
    void set_bits(std::uint32_t off, std::uint32_t v) { wr(off, rd(off) | v); }

    void route(bool open_drain = true) {
        // 0xA0000 is 2 << 16 and 2 << 18, mode 10 for pins 8 and 9. ORing is enough because port
        // B's reset value 0x280 leaves these two fields at 0; over a field already holding 01 it
        // would give 11.
        gpiob.write(0x00, 4, gpiob.read(0x00, 4) | 0xA0000u);  // PB8, PB9 AF
        gpiob.write(0x24, 4, gpiob.read(0x24, 4) | 0x44u);     // AF4
        // Skipped for the push-pull test: OTYPER then keeps its reset value and both pins stay
        // push-pull.
        if (open_drain) {
            gpiob.write(0x04, 4, gpiob.read(0x04, 4) | 0x300u);
        }
    }
    // 100 kHz standard mode with a matching FREQ.
    void enable_standard(std::uint32_t ccr = 80) {
        // Configuration goes in before PE, because writing CCR or TRISE with PE set is reported as
        // i2c-config-while-enabled. With CCR = 80, SCL is 80 periods high and 80 low: 160 periods,
        // or 10 us at 16 MHz. The last write replaces all of CR1, so ACK and POS must be set after
        // this call.
        wr(reg::CR2, 16);
        wr(reg::CCR, ccr);
        wr(reg::TRISE, 17);
        wr(reg::CR1, PE);
    }
    void enable_fast_duty(std::uint32_t ccr = 2) {
        wr(reg::CR2, 16);
        // With FS and DUTY one SCL cycle is 25 x CCR periods, so CCR = 2 gives 50 periods: 320 kHz
        // at 16 MHz.
        wr(reg::CCR, FS | DUTY | ccr);
        wr(reg::TRISE, 5);
        wr(reg::CR1, PE);
    }
    // Polls SR1 as software would: a read at every moment something can
    // change. Returns the time the flag was first seen.
    Picoseconds wait_sr1(std::uint32_t flag, Picoseconds timeout = from_ms(5),
                         bool must_set = true) {
        // The limit is fixed at entry, so time spent stepping through events counts against the
        // timeout.
        const Picoseconds limit = sched.now() + timeout;
        for (;;) {
            // Any one of the bits in flag is enough. This read is also the SR1 half of the
            // clearing sequences, so after a successful wait the caller needs just the DR or SR2
            // access to complete EV5 or EV6.
            if ((rd(reg::SR1) & flag) != 0) {
                return sched.now();
            }
            const Picoseconds next = sched.next_deadline();
            // Flags change at scheduled events, so when the next one lies past the limit, or
            // nothing is scheduled at all, further polling cannot help.
            if (next > limit) {
                if (must_set) {
                    ADD_FAILURE() << "SR1 flag 0x" << std::hex << flag << " never set";
                }
                // Time still advances to the limit, as it would for software that kept polling.
                // The caller gets kNever, which makes a later comparison of times fail visibly.
                sched.run_until(limit);
                return kNever;
            }
            // Jumps straight to the next event rather than ticking, so the returned time is the
            // exact moment the flag rose.
            sched.run_until(next);
        }
    }
    void run_for(Picoseconds c) { sched.run_until(sched.now() + c); }
    // Keeps overwriting m, so the latest message of that kind wins. With no match the result is
    // empty, and a search in it for the expected text then fails.
    std::string last_warning(const std::string& kind) const {
        std::string m;
        for (const auto& w : diag.warnings()) {
            if (w.kind == kind) {
                m = w.message;
            }
        }
        return m;
    }
    // Software's whole write: start, address, bytes (waiting on BTF), stop.
    void transmit(std::uint8_t addr_byte, const std::vector<std::uint8_t>& bytes) {
        // Returns as soon as STOP is requested, while the stop condition is still going out;
        // callers run on for at least 80 periods, half an SCL cycle, before they check for a free
        // bus. An empty byte list gives an address-only transaction.
        set_bits(reg::CR1, START);
        wait_sr1(SB);
        wr(reg::DR, addr_byte);
        wait_sr1(ADDR);
        (void)rd(reg::SR2);
        for (auto b : bytes) {
            wr(reg::DR, b);
            // Waiting for BTF rather than TxE means the byte has been acknowledged before the next
            // one is written, so nothing is queued in DR. The SR1 read in the wait also lets the
            // next DR write clear BTF.
            wait_sr1(BTF);
        }
        set_bits(reg::CR1, STOP);
    }
};

// TRISE is the one register here that does not reset to 0. SR2 reads 0 because both lines are high
// and the block is disabled.
TEST_F(I2cControllerTest, ResetValues) {
    route();
    for (auto [off, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{reg::CR1, 0},
                                                                                  {reg::CR2, 0},
                                                                                  {reg::OAR1, 0},
                                                                                  {reg::OAR2, 0},
                                                                                  {reg::DR, 0},
                                                                                  {reg::SR1, 0},
                                                                                  {reg::SR2, 0},
                                                                                  {reg::CCR, 0},
                                                                                  {reg::TRISE, 2},
                                                                                  {reg::FLTR, 0}}) {
        EXPECT_EQ(rd(off), value) << "offset 0x" << std::hex << off;
    }
}

// Walks one two-byte write through its events. At CCR = 80 the start takes 80 periods, each byte
// with its acknowledge 9 x 160 = 1440, and the stop 80. The order of the register reads is part of
// the test, since several checks also clear flags.
TEST_F(I2cControllerTest, MasterTransmitEventSequence) {
    route();
    enable_standard();
    EXPECT_EQ(rd(reg::SR2), 0u);

    const Picoseconds t0 = sched.now();
    // t0 is taken before the request, so the 80 periods measured below cover the whole start
    // condition.
    set_bits(reg::CR1, START);
    EXPECT_EQ(rd(reg::SR1) & SB, 0u) << "the start condition takes time";
    const Picoseconds t_sb = wait_sr1(SB);
    EXPECT_EQ(t_sb - t0, 80u) << "start condition: half an SCL period";
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY) << "master, bus busy, not yet transmitter";
    EXPECT_EQ(rd(reg::CR1) & START, 0u) << "START cleared by hardware once sent";
    EXPECT_EQ(rd(reg::SR1) & TXE, 0u);

    // EV5: SR1 read (above) then DR write clears SB and sends the address.
    wr(reg::DR, 0x4E);
    EXPECT_EQ(rd(reg::SR1) & (SB | TXE), 0u) << "no TxE during the address phase";
    const Picoseconds t_addr = wait_sr1(ADDR);
    EXPECT_EQ(t_addr - t_sb, 9u * 160u) << "nine SCL periods of 10 us";
    EXPECT_EQ(rd(reg::SR1) & TXE, 0u) << "TxE only once ADDR is cleared";
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY | TRA);
    // EV6 done by the SR1 read above and this SR2 read.
    EXPECT_EQ(rd(reg::SR1) & ADDR, 0u);
    EXPECT_EQ(rd(reg::SR1) & (TXE | BTF), TXE) << "EV8_1: DR empty, nothing shifted yet";

    // The shift register is idle, so this byte passes through DR at once and TxE stays set. The
    // next write finds the shift register occupied and stays in DR, which clears TxE.
    wr(reg::DR, 0x11);  // straight into the shift register
    EXPECT_EQ(rd(reg::SR1) & TXE, TXE);
    const Picoseconds t_b1 = sched.now();
    wr(reg::DR, 0x22);  // waits in DR
    EXPECT_EQ(rd(reg::SR1) & TXE, 0u);
    const Picoseconds t_txe = wait_sr1(TXE);
    EXPECT_EQ(t_txe - t_b1, 1440u) << "DR moves on when the first byte is acknowledged";
    EXPECT_EQ(rd(reg::SR1) & BTF, 0u) << "no BTF while the next byte is ready";
    const Picoseconds t_btf = wait_sr1(BTF);
    EXPECT_EQ(t_btf - t_txe, 1440u);
    EXPECT_EQ(rd(reg::SR1) & (TXE | BTF), TXE | BTF);

    set_bits(reg::CR1, STOP);
    EXPECT_EQ(rd(reg::SR1) & (TXE | BTF), 0u) << "BTF and TxE cleared by the stop";
    EXPECT_EQ(rd(reg::SR2) & (MSL | BUSY), MSL | BUSY) << "until the stop is on the bus";
    // Checks the exact edge: after 79 periods the stop is still going out and BUSY holds, and one
    // period later MSL, BUSY and STOP are all clear.
    run_for(79);
    EXPECT_EQ(rd(reg::SR2) & BUSY, BUSY);
    run_for(1);
    EXPECT_EQ(rd(reg::SR2), 0u);
    EXPECT_EQ(rd(reg::CR1) & STOP, 0u);

    // The labels are decimal: 78 is 0x4E, 17 is 0x11 and 34 is 0x22.
    EXPECT_EQ(probe.seen, (std::vector<std::string>{"S", "A78", "W17", "W34", "P"}));
    ASSERT_EQ(i2c.transactions().size(), 1u);
    const auto& t = i2c.transactions().front();
    // The recorded start is the moment SB set, the end of the start condition, not the moment
    // software asked for it.
    EXPECT_EQ(t.start, t_sb);
    EXPECT_EQ(t.address_byte, 0x4E);
    EXPECT_TRUE(t.address_acked);
    ASSERT_EQ(t.data.size(), 2u);
    EXPECT_EQ(t.data[0].end, t_txe);
    EXPECT_EQ(t.data[1].end, t_btf);
    EXPECT_TRUE(t.data[1].acked);
    EXPECT_EQ(t.stop, t_btf + 80);
    EXPECT_EQ(t.end, I2cTransaction::End::Stop);
    EXPECT_EQ(i2c.stats().transactions, 1u);
    // The address byte is counted too: one address and two data bytes.
    EXPECT_EQ(i2c.stats().bytes, 3u);
}

// ccr is the whole register value, mode bits FS and DUTY included, so a case selects the timing
// formula as well as the divider.
struct TimingCase {
    const char* name;
    std::uint32_t ccr;
    std::uint64_t period;  // PCLK1 periods = core cycles
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class I2cControllerTiming : public I2cControllerTest,
                            public ::testing::WithParamInterface<TimingCase> {};

// Measures the period on the bus as well as asking for it: the time from SB to ADDR must be nine
// of the periods that scl_period_cycles() reports. TRISE is left at its reset value, and the test
// does not look at warnings.
TEST_P(I2cControllerTiming, OneByteIsNineSclPeriods) {
    route();
    wr(reg::CR2, 16);
    wr(reg::CCR, GetParam().ccr);
    wr(reg::CR1, PE);
    EXPECT_EQ(i2c.scl_period_cycles(), GetParam().period);
    set_bits(reg::CR1, START);
    const Picoseconds t_sb = wait_sr1(SB);
    wr(reg::DR, 0x4E);
    const Picoseconds t_addr = wait_sr1(ADDR);
    EXPECT_EQ(t_addr - t_sb, 9 * GetParam().period);
}

// The formulas in numbers: standard mode is 2 x CCR, so 80 gives 160; fast mode is 3 x CCR, so 14
// gives 42; fast mode with DUTY is 25 x CCR, so 2 gives 50. In standard mode a CCR of 2 is treated
// as 4, which gives 8.
INSTANTIATE_TEST_SUITE_P(Modes, I2cControllerTiming,
                         ::testing::Values(TimingCase{"standard_ccr80_100kHz", 80, 160},  // 10 us
                                           TimingCase{"fast_duty1_ccr2_320kHz", FS | DUTY | 2,
                                                      50},                               // 3.125 us
                                           TimingCase{"fast_duty0_ccr14", FS | 14, 42},  // 14 + 28
                                           TimingCase{"standard_ccr_below_min_uses_4", 2, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nine cycles of 50 periods make 450, which is 28.125 us at 16 MHz.
TEST_F(I2cControllerTest, FastDuty1ByteTimeIs28us) {
    route();
    enable_fast_duty(2);
    EXPECT_DOUBLE_EQ(i2c.scl_hz(), 320'000.0);
    set_bits(reg::CR1, START);
    const Picoseconds t_sb = wait_sr1(SB);
    wr(reg::DR, 0x4E);
    EXPECT_EQ(wait_sr1(ADDR) - t_sb, 450u) << "28.125 us of 16 MHz";
}

// After BTF with DR empty the controller has nothing to send and stops the clock. The byte written
// late must then be timed from the write itself, not from the earlier BTF.
TEST_F(I2cControllerTest, SclHeldLowWhileSoftwareIsLate) {
    route();
    enable_standard();
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    wr(reg::DR, 0xA5);
    const Picoseconds t_btf = wait_sr1(BTF);
    const auto seen_at_btf = probe.seen.size();

    // Nothing may reach the slave during this wait, so the length of the probe's log is compared
    // before and after.
    run_for(from_ms(1));  // software busy elsewhere: the transfer stalls
    EXPECT_EQ(probe.seen.size(), seen_at_btf);
    EXPECT_EQ(rd(reg::SR1) & (BTF | TXE), BTF | TXE);
    EXPECT_EQ(rd(reg::SR2) & MSL, MSL);

    const Picoseconds t_write = sched.now();
    // Confirms that the wait really passed; without it the 1440 checked below could not tell a
    // resumed transfer from one that had not stalled.
    ASSERT_GT(t_write, t_btf + from_ms(1) - 1);
    wr(reg::DR, 0x5A);  // after the SR1 read: clears BTF, resumes
    EXPECT_EQ(rd(reg::SR1) & BTF, 0u);
    EXPECT_EQ(wait_sr1(BTF), t_write + 1440);
    EXPECT_EQ(probe.seen.back(), "W90");
    EXPECT_EQ(probe.when.back(), t_write + 1440);
}

// Clearing BTF takes two steps in order: an SR1 read that sees it, then a DR access. Here the DR
// write comes first, so it fills DR but does not release the clock.
TEST_F(I2cControllerTest, BtfNeedsSr1ReadBeforeTheDrAccess) {
    route();
    enable_standard();
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    wr(reg::DR, 0x01);
    // One byte takes 1440 periods, so BTF sets ten periods before this ends. The last SR1 read was
    // in the wait for ADDR, before BTF existed.
    run_for(1440 + 10);  // BTF has set, but software has not read SR1 since
    wr(reg::DR, 0x02);
    // i2c.sr1() looks without counting as software's SR1 read; rd() here would complete the first
    // half of the sequence under test. TxE is 0 because the second byte occupies DR.
    EXPECT_EQ(i2c.sr1() & (BTF | TXE), BTF) << "BTF stays, the byte waits in DR";
    run_for(3000);
    EXPECT_EQ(probe.seen.back(), "W1") << "SCL still held low";
    (void)rd(reg::SR1);
    (void)rd(reg::DR);  // SR1 read then DR access: BTF cleared, DR goes out
    EXPECT_EQ(i2c.sr1() & BTF, 0u);
    wait_sr1(BTF);
    EXPECT_EQ(probe.seen.back(), "W2");
}

// 0x40 is address 0x20, which no part on this bus answers. After the NACK the master keeps the bus
// without any time limit until software sets STOP.
TEST_F(I2cControllerTest, AddressNackSetsAfNeverAddrAndHoldsBusyUntilStop) {
    route();
    enable_standard();
    // CR2 is rewritten whole, so FREQ = 16 is repeated beside the error interrupt enable.
    wr(reg::CR2, 16 | ITERREN);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x40);  // 0x20: nobody there
    const Picoseconds t_af = wait_sr1(AF);
    EXPECT_EQ(rd(reg::SR1) & (ADDR | TXE), 0u);
    EXPECT_TRUE(irq.level[kErIrq]);
    run_for(from_ms(2));
    EXPECT_EQ(rd(reg::SR1) & ADDR, 0u) << "ADDR never sets after a NACK";
    EXPECT_EQ(rd(reg::SR2) & (MSL | BUSY), MSL | BUSY) << "master waits for software";
    set_bits(reg::CR1, STOP);
    run_for(80);
    EXPECT_EQ(rd(reg::SR2) & (MSL | BUSY), 0u);
    EXPECT_EQ(rd(reg::SR1) & AF, AF) << "AF stays until software clears it";
    // AF clears by writing 0 to it. Ones in the other positions leave those flags as they are,
    // which is why the mask is the complement of AF.
    wr(reg::SR1, ~AF & 0xFFFFu);
    EXPECT_EQ(rd(reg::SR1) & AF, 0u);
    EXPECT_FALSE(irq.level[kErIrq]);
    EXPECT_EQ(probe.seen, (std::vector<std::string>{"S", "A64", "P"}));
    EXPECT_EQ(i2c.stats().nacks, 1u);
    EXPECT_EQ(i2c.transactions().back().address_end, t_af);
    EXPECT_FALSE(i2c.transactions().back().address_acked);
}

TEST_F(I2cControllerTest, DataNackSetsAfWithoutBtf) {
    route();
    enable_standard();
    // The address is still acknowledged, so ADDR sets as usual and AF can only come from the data
    // byte.
    probe.ack_data = false;
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    wr(reg::DR, 0x33);
    wait_sr1(AF);
    run_for(from_ms(1));
    // A refused byte does not count as a finished transfer, so software waiting on BTF alone would
    // wait for ever; AF is the way out.
    EXPECT_EQ(rd(reg::SR1) & BTF, 0u);
    EXPECT_EQ(probe.seen.back(), "W51");
    set_bits(reg::CR1, STOP);
    run_for(80);
    EXPECT_EQ(rd(reg::SR2) & BUSY, 0u);
    EXPECT_FALSE(i2c.transactions().back().data.at(0).acked);
}

TEST_F(I2cControllerTest, SwrstResetsEverythingAndHoldsTheBlock) {
    route();
    enable_standard();
    // Gives OAR1 a value other than its reset value, so that the check for 0 below proves the
    // reset reached it.
    wr(reg::OAR1, 0x4042);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);  // mid-transaction, bus owned

    // Writes SWRST alone, so PE goes with the same write, while ADDR is set and the master owns
    // the bus.
    wr(reg::CR1, SWRST);
    EXPECT_EQ(rd(reg::CR1), SWRST);
    EXPECT_EQ(rd(reg::SR1), 0u);
    EXPECT_EQ(rd(reg::SR2), 0u);
    EXPECT_EQ(rd(reg::CR2), 0u);
    EXPECT_EQ(rd(reg::CCR), 0u);
    EXPECT_EQ(rd(reg::TRISE), 2u);
    EXPECT_EQ(rd(reg::OAR1), 0u);
    // No STOP was requested. Letting go of the lines in the middle of a transaction looks like a
    // stop condition to the slave, so its log ends in "P".
    EXPECT_EQ(probe.seen.back(), "P") << "the bus sees the lines let go";
    wr(reg::CR2, 16);  // held in reset: ignored
    EXPECT_EQ(rd(reg::CR2), 0u);

    // Clearing SWRST releases the block but brings nothing back. FREQ, CCR and TRISE have to be
    // written again before the transfer below.
    wr(reg::CR1, 0);
    EXPECT_EQ(rd(reg::CR1), 0u);
    EXPECT_EQ(rd(reg::SR2), 0u);
    enable_standard();  // usable again
    transmit(0x4E, {0x01});
    run_for(80);
    EXPECT_EQ(probe.seen.back(), "P");
    EXPECT_EQ(i2c.transactions().back().end, I2cTransaction::End::Stop);
}

// Clearing PE after SB drops the status flags and the bus at once, without a STOP request from
// software.
TEST_F(I2cControllerTest, PeClearedClearsFlagsAndStartStop) {
    route();
    enable_standard();
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::CR1, 0);
    EXPECT_EQ(rd(reg::SR1), 0u);
    EXPECT_EQ(rd(reg::SR2), 0u);
    // Without PE the START bit is not stored, so CR1 reads back 0 and no start is left pending for
    // a later enable.
    wr(reg::CR1, START);  // START cannot be set with PE = 0
    EXPECT_EQ(rd(reg::CR1), 0u);
}

TEST_F(I2cControllerTest, SdaHeldLowBlocksStartUntilReleased) {
    route();
    // Held before the block is enabled, which shows that BUSY comes from the state of the lines
    // and not from the controller's own transfers.
    bus.hold_sda_low(true);
    EXPECT_EQ(rd(reg::SR2), BUSY) << "BUSY follows the lines with PE = 0";
    enable_standard();
    set_bits(reg::CR1, START);
    run_for(from_ms(3));
    EXPECT_EQ(rd(reg::SR1) & SB, 0u) << "no start condition on a busy bus";
    EXPECT_EQ(rd(reg::SR2), BUSY);
    // The request is kept rather than dropped, so software does not have to set START again once
    // the bus is free.
    EXPECT_EQ(rd(reg::CR1) & START, START);

    const Picoseconds t_rel = sched.now();
    // The release acts as the stop that frees the bus. The pending start begins at that moment, so
    // SB follows after the usual 80 periods.
    bus.hold_sda_low(false);  // SDA rises with SCL high: a stop for everyone
    EXPECT_EQ(wait_sr1(SB), t_rel + 80);
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY);
}

TEST_F(I2cControllerTest, SdaHeldLowDuringAByteLosesArbitration) {
    route();
    enable_standard();
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    const Picoseconds t_byte = sched.now();
    // 0x10 goes out as 0, 0, 0, 1. The three zeros agree with a line held low, so the conflict
    // shows at the fourth bit, half a period in: 3 x 160 + 80 = 560 periods.
    wr(reg::DR, 0x10);  // first 1 bit: bit 3 (the fourth bit out)
    bus.hold_sda_low(true);
    const Picoseconds t_lost = wait_sr1(ARLO);
    EXPECT_EQ(t_lost - t_byte, 3u * 160u + 80u);
    EXPECT_EQ(rd(reg::SR2), BUSY) << "no longer master, the line is still low";
    bus.hold_sda_low(false);
    EXPECT_EQ(rd(reg::SR2), 0u);
    // Releasing SDA while SCL is high is seen by the slave as a stop, although the controller did
    // not send one.
    EXPECT_EQ(probe.seen.back(), "P");
    EXPECT_EQ(i2c.transactions().back().end, I2cTransaction::End::ArbitrationLost);
}

// With the pins not switched to AF4 the controller runs its sequence alone. SB still sets, but the
// address reaches no slave, so the acknowledge reads as a NACK, and the transaction is recorded
// with on_bus false.
TEST_F(I2cControllerTest, UnroutedPinsReachNobodyAndReadNack) {
    enable_standard();  // PB8/PB9 left as inputs
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY) << "the master sees its own start";
    wr(reg::DR, 0x4E);
    wait_sr1(AF);
    EXPECT_EQ(rd(reg::SR1) & ADDR, 0u);
    set_bits(reg::CR1, STOP);
    run_for(80);
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_FALSE(i2c.transactions().back().on_bus);
}

// How a transaction ends: what is counted and which warning names it.
struct EndingCase {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture. It takes the base fixture
    // because the derived one is declared after this struct; each lambda casts down, which is
    // valid since these cases are run by I2cTransactionEndings alone.
    void (*run)(I2cControllerTest&);
    // data_nacks has no counter of its own in stats(). The test derives it as nacks minus
    // address_nacks.
    std::uint64_t address_nacks, data_nacks, abandoned;
    const char* warning;  // kind, or "" for none
    const char* says;     // in the warning's message
};

class I2cTransactionEndings : public I2cControllerTest,
                              public ::testing::WithParamInterface<EndingCase> {
public:
    // The fixture's helpers for the cases' functions.
    void set(std::uint32_t off, std::uint32_t v) { set_bits(off, v); }
    void write(std::uint32_t off, std::uint32_t v) { wr(off, v); }
    std::uint32_t read(std::uint32_t off) { return rd(off); }
    void wait(std::uint32_t flag) { wait_sr1(flag); }
    void send(std::uint8_t a, const std::vector<std::uint8_t>& b) { transmit(a, b); }
    void run(Picoseconds c) { run_for(c); }
    I2cBus& the_bus() { return bus; }
    Probe& the_probe() { return probe; }
};

TEST_P(I2cTransactionEndings, CountedAndWarnedByWhatEndedThem) {
    const auto& c = GetParam();
    route();
    enable_standard();
    // Calls the case's function pointer with this fixture. It may return with a stop still going
    // out, and the wait that follows lets the ending finish before the counters are read.
    c.run(*this);
    run_for(from_ms(1));
    const auto& st = i2c.stats();
    EXPECT_EQ(st.address_nacks, c.address_nacks);
    EXPECT_EQ(st.nacks - st.address_nacks, c.data_nacks);
    EXPECT_EQ(st.abandoned, c.abandoned);
    // An empty kind demands that there are no warnings at all, of whatever kind. The message after
    // << is evaluated only if the check fails, so front() is not called on an empty list.
    if (*c.warning == 0) {
        EXPECT_TRUE(diag.warnings().empty()) << diag.warnings().front().message;
    } else {
        const std::string m = last_warning(c.warning);
        EXPECT_NE(m.find(c.says), std::string::npos) << c.warning << ": '" << m << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I2cTransactionEndings,
    ::testing::Values(
        EndingCase{"stop_after_acknowledged_bytes",
                   [](I2cControllerTest& f) {
                       static_cast<I2cTransactionEndings&>(f).send(0x4E, {0x01, 0x02});
                   },
                   0, 0, 0, "", ""},
        EndingCase{"address_not_acknowledged",
                   [](I2cControllerTest& f) {
                       auto& t = static_cast<I2cTransactionEndings&>(f);
                       t.set(reg::CR1, START);
                       t.wait(SB);
                       t.write(reg::DR, 0x40);  // 0x20: nobody there
                       t.wait(AF);
                       t.set(reg::CR1, STOP);
                   },
                   1, 0, 0, "i2c-address-nack", "address 0x20 (write) not acknowledged"},
        EndingCase{"data_not_acknowledged",
                   [](I2cControllerTest& f) {
                       auto& t = static_cast<I2cTransactionEndings&>(f);
                       // Must come before the data byte, since the probe decides its answer when
                       // the byte arrives.
                       t.the_probe().ack_data = false;
                       t.set(reg::CR1, START);
                       t.wait(SB);
                       t.write(reg::DR, 0x4E);
                       t.wait(ADDR);
                       (void)t.read(reg::SR2);
                       t.write(reg::DR, 0x33);
                       t.wait(AF);
                       t.set(reg::CR1, STOP);
                   },
                   0, 1, 0, "i2c-data-nack", "data byte 0x33 to 0x27 not acknowledged"},
        EndingCase{"arbitration_lost_to_sda_held_low",
                   [](I2cControllerTest& f) {
                       auto& t = static_cast<I2cTransactionEndings&>(f);
                       t.set(reg::CR1, START);
                       t.wait(SB);
                       t.write(reg::DR, 0x4E);
                       t.wait(ADDR);
                       (void)t.read(reg::SR2);
                       t.write(reg::DR, 0x10);
                       // SDA is pulled low after the byte has started; its fourth bit is a 1 and
                       // loses. The "1 byte(s)" in the expected message is the address, as the
                       // data byte was cut short.
                       t.the_bus().hold_sda_low(true);
                       t.wait(ARLO);
                       t.the_bus().hold_sda_low(false);
                   },
                   0, 0, 1, "i2c-abandoned", "to 0x27 abandoned after 1 byte(s): arbitration lost"},
        EndingCase{"disabled_between_bytes",
                   [](I2cControllerTest& f) {
                       auto& t = static_cast<I2cTransactionEndings&>(f);
                       t.set(reg::CR1, START);
                       t.wait(SB);
                       t.write(reg::DR, 0x4E);
                       t.wait(ADDR);
                       // ADDR is set and no data has been written, so the one byte counted in the
                       // message is again the address.
                       t.write(reg::CR1, 0);
                   },
                   0, 0, 1, "i2c-abandoned", "after 1 byte(s): the block disabled or reset"},
        EndingCase{"software_reset_in_the_start_condition",
                   [](I2cControllerTest& f) {
                       auto& t = static_cast<I2cTransactionEndings&>(f);
                       t.set(reg::CR1, START);
                       // Ten periods into a start condition of 80, so the reset comes before SB
                       // and before any byte. The warning therefore names the start condition
                       // rather than a byte count.
                       t.run(10);
                       t.write(reg::CR1, SWRST);
                   },
                   0, 0, 1, "i2c-abandoned", "in its start condition"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the controller tells a bit-level view: each condition and byte on
// the bus with the times of the transfer itself.
TEST_F(I2cControllerTest, WireSegmentsCarryTheTransfersOwnTimes) {
    std::vector<I2cSegment> segs;
    i2c.on_wire([&](const I2cSegment& s) { segs.push_back(s); });
    route();
    enable_standard();
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    // 100 periods after SB falls well inside the 1440 of the address byte, so wire_busy_since() is
    // asked in the middle of a segment.
    run_for(100);
    const auto busy = i2c.wire_busy_since();
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    wr(reg::DR, 0xA5);
    wait_sr1(BTF);
    // The gap must appear between two segments. The byte written after it still has the normal
    // length of 9 x 160.
    run_for(300);  // software late: SCL held low
    wr(reg::DR, 0x5A);
    wait_sr1(BTF);
    set_bits(reg::CR1, STOP);
    run_for(200);
    const I2cTransaction& t = i2c.transactions().back();
    // One start, the address, two data bytes and one stop. The idle stretch while SCL is held is
    // not a segment of its own.
    ASSERT_EQ(segs.size(), 5u);
    using K = I2cSegment::Kind;
    EXPECT_EQ(segs[0].kind, K::Start);
    EXPECT_EQ(segs[0].end, t.start);
    EXPECT_EQ(segs[0].end - segs[0].begin, 80u) << "half an SCL period";
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(*busy, segs[1].begin) << "the address byte is on the bus";
    // Each segment must end at the time kept in the transaction record, so that a view built on
    // segments agrees with one built on transactions.
    const Picoseconds ends[] = {t.address_end, t.data.at(0).end, t.data.at(1).end};
    const std::uint8_t values[] = {0x4E, 0xA5, 0x5A};
    for (int i = 0; i < 3; ++i) {
        const auto& b = segs[1 + i];
        EXPECT_EQ(b.kind, K::Byte);
        EXPECT_EQ(b.value, values[i]);
        EXPECT_TRUE(b.ack);
        EXPECT_FALSE(b.from_slave);
        EXPECT_EQ(b.clock.high, 80u);
        EXPECT_EQ(b.clock.low, 80u);
        EXPECT_EQ(b.end, ends[i]);
        EXPECT_EQ(b.end - b.begin, 9u * 160u);
    }
    EXPECT_GE(segs[3].begin, segs[2].end + 300) << "the late byte starts late";
    EXPECT_EQ(segs[4].kind, K::Stop);
    ASSERT_TRUE(t.stop.has_value());
    EXPECT_EQ(segs[4].end, *t.stop);
    // Between transfers there is no segment under way, so the optional is empty.
    EXPECT_FALSE(i2c.wire_busy_since().has_value());
}

// The controller still counts its transaction, but as the pins do not reach the bus there is
// nothing for a bit-level view to show.
TEST_F(I2cControllerTest, NoWireSegmentsWhileThePinsAreOffTheBus) {
    std::vector<I2cSegment> segs;
    i2c.on_wire([&](const I2cSegment& s) { segs.push_back(s); });
    enable_standard();  // PB8/PB9 left as inputs
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(AF);
    set_bits(reg::CR1, STOP);
    run_for(200);
    EXPECT_EQ(i2c.stats().transactions, 1u);
    EXPECT_TRUE(segs.empty());
}

TEST_F(I2cControllerTest, PushPullPinWarnsOncePerConfiguration) {
    // Routes both pins to AF4 but leaves them push-pull.
    route(false);
    EXPECT_EQ(diag.count("i2c-push-pull"), 0u) << "not while the block is disabled";
    enable_standard();
    // Both pins are wrong, yet enabling the block gives a single warning. The two transfers that
    // follow do not add another.
    EXPECT_EQ(diag.count("i2c-push-pull"), 1u);
    transmit(0x4E, {1});
    run_for(80);
    transmit(0x4E, {2});
    run_for(80);
    EXPECT_EQ(diag.count("i2c-push-pull"), 1u);
    gpiob.write(0x04, 4, 0x300);  // open drain: fine
    EXPECT_EQ(diag.count("i2c-push-pull"), 1u);
    // 0x100 keeps PB8 open drain and turns PB9 back to push-pull. Passing through a correct
    // setting in between has armed the warning again, and the message now names PB9.
    gpiob.write(0x04, 4, 0x100);  // PB9 push-pull again
    EXPECT_EQ(diag.count("i2c-push-pull"), 2u);
    EXPECT_NE(last_warning("i2c-push-pull").find("PB9"), std::string::npos);
}

TEST_F(I2cControllerTest, FreqMustMatchPclk1) {
    // Set-up in several steps warns nothing until the block is enabled.
    wr(reg::CR2, 0);
    // Sets FREQ by read-modify-write, as set-up code often does. The values on the way there must
    // not warn while PE is 0.
    wr(reg::CR2, rd(reg::CR2) | 50);
    EXPECT_EQ(diag.count("i2c-freq"), 0u);
    wr(reg::CR1, PE);
    EXPECT_EQ(diag.count("i2c-freq"), 1u);
    EXPECT_NE(last_warning("i2c-freq").find("FREQ = 50 MHz"), std::string::npos);
    // Switching the block off and on with the same FREQ is not a new configuration, so the count
    // stays at 1.
    wr(reg::CR1, 0);
    wr(reg::CR1, PE);
    EXPECT_EQ(diag.count("i2c-freq"), 1u) << "one warning per configuration";
    // 16 matches the clock and warns nothing; the change to 8 with PE set is checked at once and
    // brings the count to 2.
    wr(reg::CR2, 16);
    wr(reg::CR2, 8);  // changed while enabled
    EXPECT_EQ(diag.count("i2c-freq"), 2u);
}

// The counterpart to the warning tests: total() covers every kind, so a correct set-up and
// transfer must leave no diagnostic of any sort.
TEST_F(I2cControllerTest, MatchingFreqWarnsNothing) {
    route();
    enable_standard();
    transmit(0x4E, {1, 2});
    run_for(80);
    EXPECT_EQ(diag.total(), 0u);
}

TEST_F(I2cControllerTest, TimingConfigWarnings) {
    wr(reg::CR2, 16);
    wr(reg::CCR, 2);  // standard mode: minimum 4
    wr(reg::CR1, PE);
    EXPECT_EQ(diag.count("i2c-ccr"), 1u);
    // CCR and TRISE are each written with PE set, and each write is reported, hence the count of
    // 2. The new CCR takes effect all the same: 2 x 80 = 160 periods.
    wr(reg::CCR, 80);
    wr(reg::TRISE, 17);
    EXPECT_EQ(diag.count("i2c-config-while-enabled"), 2u);
    EXPECT_EQ(i2c.scl_period_cycles(), 160u) << "the write is stored nevertheless";
}

TEST_F(I2cControllerTest, EventInterruptFollowsFlagsAndEnables) {
    route();
    enable_standard();
    // ITEVTEN alone lets SB, ADDR and BTF raise the line; TxE and RxNE need ITBUFEN as well.
    wr(reg::CR2, 16 | ITEVTEN);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    EXPECT_TRUE(irq.level[kEvIrq]);
    // The SR1 read in the wait followed by this DR write clears SB, and the line drops with it.
    wr(reg::DR, 0x4E);
    EXPECT_FALSE(irq.level[kEvIrq]);
    wait_sr1(ADDR);
    EXPECT_TRUE(irq.level[kEvIrq]);
    (void)rd(reg::SR2);
    EXPECT_FALSE(irq.level[kEvIrq]) << "TxE alone needs ITBUFEN";
    // TxE is already set, so enabling ITBUFEN raises the line at once; no new event is needed.
    wr(reg::CR2, 16 | ITEVTEN | ITBUFEN);
    EXPECT_TRUE(irq.level[kEvIrq]);
}

TEST_F(I2cControllerTest, FiveByteTransactionAt100kHz) {
    route();
    enable_standard();
    std::vector<I2cTransaction> ended;
    // Copies each transaction as it ends, so the checks below work on what the callback delivered
    // rather than on the controller's list.
    i2c.on_transaction_end([&](const I2cTransaction& t) { ended.push_back(t); });
    const Picoseconds t0 = sched.now();
    transmit(0x4E, {0x4D, 0x49, 0x3D, 0x39});
    run_for(from_ms(1));
    ASSERT_EQ(ended.size(), 1u);
    const auto& t = ended.front();
    ASSERT_TRUE(t.stop.has_value());
    // start (5 us) + 5 bytes x 90 us + stop (5 us), software answering at once
    EXPECT_EQ(*t.stop - t0, 7360u) << "460 us of 16 MHz";
    EXPECT_EQ(t.data.size(), 4u);
    EXPECT_EQ(probe.seen, (std::vector<std::string>{"S", "A78", "W77", "W73", "W61", "W57", "P"}));
}

TEST_F(I2cControllerTest, SecondTransactionWaitsForTheStop) {
    route();
    enable_standard();
    // No data bytes: STOP follows straight after ADDR is cleared, and the recorded transaction has
    // an empty data list.
    transmit(0x4E, {});
    const Picoseconds t_stop_req = sched.now();
    EXPECT_EQ(rd(reg::SR2) & BUSY, BUSY);
    // The new start does not cut the stop short. It waits out the stop's 80 periods and then takes
    // its own 80. At this SB the second transaction is not in the list yet, so the size stays 1.
    set_bits(reg::CR1, START);  // requested while the stop is going out
    const Picoseconds t_sb = wait_sr1(SB);
    EXPECT_EQ(t_sb, t_stop_req + 80 + 80);
    EXPECT_EQ(i2c.transactions().size(), 1u);
    EXPECT_EQ(i2c.transactions().front().data.size(), 0u);
}

// Bits of what the model leaves out (RM0383 18.6.1, 18.6.2): each
// reported once, by name, when set; the rest of the write still applies.
TEST_F(I2cControllerTest, UnmodelledControlBitsReportedOnceEach) {
    route();
    // Counting to four: DMAEN here, NOSTRETCH and ENGC in the next write, then SMBUS in the last.
    // NOSTRETCH set a second time adds nothing.
    wr(reg::CR2, 16 | (1u << 11));             // DMAEN
    wr(reg::CR1, PE | (1u << 7) | (1u << 6));  // NOSTRETCH, ENGC
    wr(reg::CR1, PE | (1u << 7) | (1u << 1));  // again NOSTRETCH; SMBUS
    EXPECT_EQ(diag.count("i2c-unmodelled"), 4u);
    std::string all;
    for (const auto& w : diag.warnings()) {
        if (w.kind == "i2c-unmodelled") {
            all += w.message + "\n";
        }
    }
    for (const char* name : {"CR2.DMAEN", "CR1.NOSTRETCH", "CR1.ENGC", "CR1.SMBUS"}) {
        EXPECT_NE(all.find(name), std::string::npos) << name << " in:\n" << all;
    }
    EXPECT_EQ(rd(reg::CR1) & PE, PE);
}

// ---------------------------------------------------------------- receiver

// Software's read procedures (RM0383 18.3.3, master receiver), the manual's
// own and the wrong orders software gets into, each polling SR1 as a driver
// does. The slave sends 0x11, 0x22, 0x33, ...
enum class ReadProc : std::uint8_t {
    OneByte,          // ACK = 0 before ADDR is cleared, STOP after, wait RxNE
    TwoBytes,         // ACK = 0, POS = 1 before ADDR is cleared, STOP at BTF
    NBytes,           // RxNE-paced, then ACK = 0 at the BTF of N-2 / N-1, STOP at the next BTF
    OneByteAckLeft,   // one byte, ACK never cleared: STOP after ADDR
    OneByteLateStop,  // one byte, ACK and STOP only after RxNE
    TwoBytesNoPos,    // two bytes, ACK = 0 before ADDR is cleared but no POS
    OneByteNackLateStop,  // one byte, ACK = 0 before ADDR is cleared, STOP only after RxNE
    NBytesLateAck,    // ACK = 0 and STOP only at the BTF of N-1 / N
    RxnePacedNoBtf,   // every byte at RxNE, ACK = 0 and STOP after the last
};

// One procedure and what it must leave behind. got and acks can differ in length: a late STOP
// clocks a byte that software does not read, which shows as an extra entry in acks and RXNE in
// sr1_after.
struct ReadCase {
    const char* name;
    ReadProc proc;
    unsigned n;                       // bytes software wants
    std::vector<std::uint8_t> got;    // bytes software read from DR
    std::vector<bool> acks;           // the master's acknowledge of each byte on the bus
    std::uint32_t sr1_after;          // RxNE | BTF left over at the end
    std::size_t not_nacked_warnings;  // "i2c-read-not-nacked"
};

// GoogleTest finds this overload through the type's namespace and prints the case name; otherwise
// a failure would show the struct as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class I2cControllerRead : public I2cControllerTest, public ::testing::WithParamInterface<ReadCase> {
protected:
    std::vector<std::uint8_t> got;
    // Each DR read also moves the reception on: it clears RxNE or, after BTF, brings the waiting
    // byte into DR and lets the clock run. The place of take() relative to the ACK and STOP writes
    // therefore matters.
    void take() { got.push_back(static_cast<std::uint8_t>(rd(reg::DR))); }
    void clear_bit(std::uint32_t b) { wr(reg::CR1, rd(reg::CR1) & ~b); }
    // START, address 0x4F, ADDR set (the SR1 read of the EV6 sequence done).
    void address_for_read() {
        // 0x4F is address 0x27 with the read bit. On return ADDR is still set and SCL is held,
        // which is the last moment to change ACK or POS before the first byte comes in.
        set_bits(reg::CR1, START);
        wait_sr1(SB);
        wr(reg::DR, 0x4F);
        wait_sr1(ADDR);
    }
};

TEST_P(I2cControllerRead, ProcedureGivesWhatTheChipGives) {
    const auto c = GetParam();
    route();
    enable_standard();
    probe.out = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // ACK is set before the address, so received bytes are acknowledged unless a procedure clears
    // the bit in time.
    set_bits(reg::CR1, ACK);
    address_for_read();
    switch (c.proc) {
        case ReadProc::OneByte:
            // Must come before the SR2 read: that read clears ADDR and starts the first byte,
            // which is also the last one here and has to be NACKed.
            clear_bit(ACK);
            (void)rd(reg::SR2);
            set_bits(reg::CR1, STOP);
            wait_sr1(RXNE);
            take();
            break;
        case ReadProc::TwoBytes:
            clear_bit(ACK);
            // With POS the cleared ACK applies to the second byte instead of the first, which
            // gives the expected acknowledges true, false. Compare TwoBytesNoPos, where both bytes
            // are NACKed.
            set_bits(reg::CR1, POS);
            (void)rd(reg::SR2);
            // At BTF both bytes are in and SCL is held, so STOP can be set before DR is read.
            // Reading first would free the clock for a third byte.
            wait_sr1(BTF);
            set_bits(reg::CR1, STOP);
            take();
            take();
            break;
        case ReadProc::NBytes:
            (void)rd(reg::SR2);
            // Leaves the last three bytes to the BTF steps: no pass for n = 3, two for n = 5.
            // Written as i + 3 < n so that the unsigned arithmetic cannot wrap for a small n.
            for (unsigned i = 0; i + 3 < c.n; ++i) {
                wait_sr1(RXNE);
                take();
            }
            wait_sr1(BTF);  // N-2 in DR, N-1 in the shift register
            // SCL is held here with the last byte not yet started, so clearing ACK reaches exactly
            // that byte. The take() after it releases the clock.
            clear_bit(ACK);
            take();
            wait_sr1(BTF);  // N-1 in DR, N in the shift register
            set_bits(reg::CR1, STOP);
            take();
            take();
            break;
        case ReadProc::OneByteAckLeft:
            (void)rd(reg::SR2);
            // STOP is in time, so just one byte is clocked, but ACK is still 1. The slave sees its
            // byte acknowledged right before the stop, which is what i2c-read-not-nacked reports.
            set_bits(reg::CR1, STOP);
            wait_sr1(RXNE);
            take();
            break;
        case ReadProc::OneByteLateStop:
            (void)rd(reg::SR2);
            wait_sr1(RXNE);
            // The second byte began as soon as the first reached DR. Clearing ACK now NACKs that
            // extra byte, and the stop follows it, leaving it unread in DR.
            clear_bit(ACK);
            set_bits(reg::CR1, STOP);
            take();
            break;
        case ReadProc::TwoBytesNoPos:
            clear_bit(ACK);
            (void)rd(reg::SR2);
            wait_sr1(BTF);  // the NACKed first byte in DR, the second in the shift register
            set_bits(reg::CR1, STOP);
            take();
            take();
            break;
        case ReadProc::OneByteNackLateStop:
            clear_bit(ACK);
            (void)rd(reg::SR2);
            wait_sr1(RXNE);
            set_bits(reg::CR1, STOP);  // the second byte is already being clocked
            take();
            break;
        case ReadProc::NBytesLateAck:
            (void)rd(reg::SR2);
            // One byte for n = 3, leaving two for the BTF step, one fewer than NBytes leaves. By
            // then the last byte has had its acknowledge, so the ACK write below comes too late.
            for (unsigned i = 0; i + 2 < c.n; ++i) {
                wait_sr1(RXNE);
                take();
            }
            wait_sr1(BTF);  // N-1 in DR, N in the shift register: already acknowledged
            clear_bit(ACK);
            set_bits(reg::CR1, STOP);
            take();
            take();
            break;
        case ReadProc::RxnePacedNoBtf:
            (void)rd(reg::SR2);
            for (unsigned i = 0; i < c.n; ++i) {
                // Reading promptly at RxNE keeps the clock running, so when the third byte is
                // taken a fourth is already coming in. It is NACKed and left behind.
                wait_sr1(RXNE);
                take();
            }
            clear_bit(ACK);
            set_bits(reg::CR1, STOP);
            break;
    }
    run_for(from_ms(2));
    EXPECT_EQ(got, c.got);
    ASSERT_FALSE(i2c.transactions().empty());
    const auto& t = i2c.transactions().back();
    EXPECT_EQ(t.address_byte, 0x4F);
    std::vector<bool> acks;
    for (const auto& b : t.data) {
        acks.push_back(b.acked);
    }
    EXPECT_EQ(acks, c.acks) << "bytes clocked from the slave and the master's (N)ACK";
    // Checks the slave's side too: it handed out exactly as many bytes as the master recorded,
    // wanted or not.
    EXPECT_EQ(probe.sent, c.acks.size());
    EXPECT_EQ(t.end, I2cTransaction::End::Stop);
    EXPECT_EQ(rd(reg::SR2), 0u) << "stop on the wire, bus free";
    EXPECT_EQ(rd(reg::SR1) & (RXNE | BTF), c.sr1_after);
    EXPECT_EQ(diag.count("i2c-read-not-nacked"), c.not_nacked_warnings);
}

using B = std::vector<std::uint8_t>;
using A = std::vector<bool>;
// The first four cases follow the proper orders and end with a NACK and an empty DR. The others
// each break one rule, and their expected values show the cost: a missing NACK, a first byte
// NACKed too early, or an extra byte left in DR.
INSTANTIATE_TEST_SUITE_P(
    Rm0383, I2cControllerRead,
    ::testing::Values(
        ReadCase{"one_byte", ReadProc::OneByte, 1, B{0x11}, A{false}, 0, 0},
        ReadCase{"two_bytes_pos", ReadProc::TwoBytes, 2, B{0x11, 0x22}, A{true, false}, 0, 0},
        ReadCase{"three_bytes", ReadProc::NBytes, 3, B{0x11, 0x22, 0x33}, A{true, true, false}, 0,
                 0},
        ReadCase{"five_bytes", ReadProc::NBytes, 5, B{0x11, 0x22, 0x33, 0x44, 0x55},
                 A{true, true, true, true, false}, 0, 0},
        // Wrong orders: what the chip does with them.
        ReadCase{"one_byte_ack_left_set_no_nack", ReadProc::OneByteAckLeft, 1, B{0x11}, A{true}, 0,
                 1},
        ReadCase{"one_byte_late_stop_reads_an_extra_byte", ReadProc::OneByteLateStop, 1, B{0x11},
                 A{true, false}, RXNE, 0},
        ReadCase{"two_bytes_without_pos_nacks_both", ReadProc::TwoBytesNoPos, 2, B{0x11, 0x22},
                 A{false, false}, 0, 0},
        // A NACK does not stop the master clocking: the STOP set after the
        // last byte's RxNE takes effect one byte later.
        ReadCase{"one_byte_nacked_late_stop_clocks_a_second_byte", ReadProc::OneByteNackLateStop,
                 1, B{0x11}, A{false, false}, RXNE, 0},
        ReadCase{"three_bytes_late_ack_no_nack", ReadProc::NBytesLateAck, 3, B{0x11, 0x22, 0x33},
                 A{true, true, true}, 0, 1},
        ReadCase{"three_bytes_rxne_paced_reads_an_extra_byte", ReadProc::RxnePacedNoBtf, 3,
                 B{0x11, 0x22, 0x33}, A{true, true, true, false}, RXNE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// RM0383 18.3.3: the first byte comes in as soon as ADDR is cleared; each
// byte is nine SCL periods; a byte that finds DR full waits in the shift
// register with BTF = 1 and SCL held low until DR is read.
TEST_F(I2cControllerTest, ReceiverEventTiming) {
    route();
    enable_standard();
    wr(reg::CR2, 16 | ITEVTEN | ITBUFEN);
    probe.out = {0xA1, 0xB2, 0xC3};
    set_bits(reg::CR1, ACK);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0xA5);  // 0x52, read
    // Changing the probe's address after the DR write still works, because the slave compares the
    // address only once the byte has been clocked.
    probe.addr7 = 0x52;
    wait_sr1(ADDR);
    run_for(from_us(100));
    EXPECT_EQ(probe.seen.back(), "A165") << "SCL held while ADDR is set";
    EXPECT_EQ(rd(reg::SR1) & ADDR, ADDR);
    const Picoseconds t_clear = sched.now();
    // This read is also the step that clears ADDR and starts the first byte, so t_clear is taken
    // just before it and the times below count from there.
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY) << "receiver: TRA = 0";
    EXPECT_FALSE(irq.level[kEvIrq]);
    EXPECT_EQ(wait_sr1(RXNE), t_clear + 1440);
    EXPECT_TRUE(irq.level[kEvIrq]) << "RxNE with ITBUFEN";
    EXPECT_EQ(rd(reg::SR1) & (RXNE | BTF | TXE), RXNE);
    // The first byte was not read, so the second stays in the shift register. It is complete 2 x
    // 1440 = 2880 periods after the clear.
    EXPECT_EQ(wait_sr1(BTF), t_clear + 2880) << "the second byte came straight on";
    EXPECT_EQ(rd(reg::SR1) & (RXNE | BTF), RXNE | BTF);
    run_for(from_ms(1));
    EXPECT_EQ(probe.sent, 2u) << "SCL held low: no third byte";
    const Picoseconds t_read = sched.now();
    // Frees DR, moves the second byte into it and restarts the clock. The third byte is therefore
    // timed from t_read.
    EXPECT_EQ(rd(reg::DR), 0xA1u);
    EXPECT_EQ(rd(reg::SR1) & (RXNE | BTF), RXNE) << "the waiting byte moved into DR";
    EXPECT_EQ(rd(reg::DR), 0xB2u);
    EXPECT_EQ(rd(reg::SR1) & RXNE, 0u);
    EXPECT_FALSE(irq.level[kEvIrq]);
    // ACK and STOP are changed while the third byte is being clocked, before its acknowledge, so
    // that byte gets the NACK and the stop comes right after it.
    wr(reg::CR1, rd(reg::CR1) & ~ACK);
    set_bits(reg::CR1, STOP);
    EXPECT_EQ(wait_sr1(RXNE), t_read + 1440);
    EXPECT_EQ(rd(reg::DR), 0xC3u);
    run_for(80);
    // In decimal, 165 is the address byte 0xA5, and 161, 178 and 195 are 0xA1, 0xB2 and 0xC3. Each
    // byte is followed by the master's answer.
    EXPECT_EQ(probe.seen,
              (std::vector<std::string>{"S", "A165", "R161", "a", "R178", "a", "R195", "n", "P"}));
    EXPECT_EQ(i2c.transactions().back().stop, t_read + 1440 + 80);
}

// Write-then-read: the register pointer goes out, START at BTF turns the bus
// round with a repeated start, the read follows in a second transaction.
TEST_F(I2cControllerTest, RepeatedStartWriteThenRead) {
    route();
    enable_standard();
    probe.out = {0x5A};
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x4E);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    wr(reg::DR, 0x05);
    const Picoseconds t_btf = wait_sr1(BTF);
    // START with the master still owning the bus gives a repeated start: the probe logs a second
    // "S" with no "P" before it.
    set_bits(reg::CR1, START);
    EXPECT_EQ(rd(reg::SR1) & (BTF | TXE), 0u) << "the transmitter's flags end with the start";
    EXPECT_EQ(wait_sr1(SB), t_btf + 80);
    EXPECT_EQ(rd(reg::SR2), MSL | BUSY);
    wr(reg::DR, 0x4F);
    wait_sr1(ADDR);
    EXPECT_EQ(rd(reg::SR2) & TRA, 0u);  // also clears ADDR; ACK is 0: one byte
    // Set while the single byte is being received, so the stop follows that byte and no second one
    // is clocked.
    set_bits(reg::CR1, STOP);
    wait_sr1(RXNE);
    EXPECT_EQ(rd(reg::DR), 0x5Au);
    run_for(80);
    EXPECT_EQ(probe.seen,
              (std::vector<std::string>{"S", "A78", "W5", "S", "A79", "R90", "n", "P"}));
    // The repeated start closes the write and opens the read, so one exchange on the bus gives two
    // records.
    ASSERT_EQ(i2c.transactions().size(), 2u);
    EXPECT_EQ(i2c.transactions()[0].end, I2cTransaction::End::RepeatedStart);
    EXPECT_EQ(i2c.transactions()[1].data.at(0).value, 0x5A);
    EXPECT_EQ(diag.count("i2c-read-not-nacked"), 0u);
}

struct HeldCase {
    const char* name;
    // A pin pulled low reads as 0, so the byte sent is the complement: 0xE0 gives 0x1F, binary
    // 00011111.
    std::uint8_t pulled_low;  // the expander's pins pulled low: its next byte
    // Equals the number of leading 0 bits in that byte: 0x1F holds SDA low for three clocks, 0x7F
    // for one, 0xFF for none and 0x00 for all eight.
    unsigned clocks;          // SCL clocks by hand until SDA is free
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class I2cControllerMissingNack : public I2cControllerTest,
                                 public ::testing::WithParamInterface<HeldCase> {};

// A one-byte read whose byte was acknowledged (ACK never cleared): the
// expander goes on with its next byte and drives its first bit. A 0 keeps
// SDA low through the stop: the master is done (MSL = 0) but the bus stays
// BUSY until SCL clocks by hand bring a 1 bit or the end of the byte.
TEST_P(I2cControllerMissingNack, SlaveLeftSendingHoldsSdaUntilClocked) {
    const auto c = GetParam();
    route();
    enable_standard();
    // Sits beside the probe at its own address 0x20, so 0x41 reads it and 0x40 writes it.
    Pcf8574 pcf{"PCF8574", diag, 0x20};
    bus.attach(pcf);
    pcf.set_external_low(c.pulled_low);
    set_bits(reg::CR1, ACK);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x41);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    // ACK is deliberately left set: the expander takes the acknowledge as a request for another
    // byte and puts its first bit on SDA.
    set_bits(reg::CR1, STOP);
    wait_sr1(RXNE);
    EXPECT_EQ(rd(reg::DR), static_cast<std::uint8_t>(~c.pulled_low));
    run_for(from_us(100));
    EXPECT_EQ(diag.count("i2c-read-not-nacked"), 1u);
    EXPECT_EQ(rd(reg::SR2) & MSL, 0u);
    unsigned clocks = 0;
    // The bound of 20 ends the loop if the line does not come free; the expected counts go up to
    // 8.
    while ((rd(reg::SR2) & BUSY) != 0 && clocks < 20) {
        EXPECT_TRUE(bus.sda_held_low());
        // One clock by hand: SCL low, then high. The loop condition reads BUSY again after each
        // whole clock.
        bus.scl_edge(false);
        bus.scl_edge(true);
        ++clocks;
    }
    EXPECT_EQ(clocks, c.clocks);
    EXPECT_FALSE(bus.sda_held_low());
    transmit(0x40, {0x5A});  // the bus is usable again
    run_for(from_us(100));
    EXPECT_EQ(pcf.outputs(), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Datasheets, I2cControllerMissingNack,
                         ::testing::Values(HeldCase{"next_bit_1_stop_goes_through", 0x00, 0},
                                           HeldCase{"one_0_bit", 0x80, 1},
                                           HeldCase{"three_0_bits", 0xE0, 3},
                                           HeldCase{"all_0_until_the_end_of_the_byte", 0xFF, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repeated start needs SDA high: against an expander left driving a 0 it
// is lost (ARLO), and the master lets go of the bus.
TEST_F(I2cControllerTest, RepeatedStartAgainstASlaveLeftSendingIsLost) {
    route();
    enable_standard();
    Pcf8574 pcf{"PCF8574", diag, 0x20};
    bus.attach(pcf);
    // The expander sends 0x7F, whose first bit is 0. After the acknowledged first byte it holds
    // SDA low with the first bit of the next one.
    pcf.set_external_low(0x80);
    set_bits(reg::CR1, ACK);
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    wr(reg::DR, 0x41);
    wait_sr1(ADDR);
    (void)rd(reg::SR2);
    // Requested while the first byte is coming in, so the repeated start is tried after its
    // acknowledge, just when the expander pulls SDA low.
    set_bits(reg::CR1, START);
    wait_sr1(ARLO);
    EXPECT_EQ(rd(reg::SR1) & SB, 0u);
    EXPECT_EQ(rd(reg::SR2) & MSL, 0u);
    EXPECT_EQ(i2c.stats().arbitration_lost, 1u);
    // The read counts as ended by the repeated start even though that start was lost; the loss
    // itself shows in ARLO and in stats().arbitration_lost.
    EXPECT_EQ(i2c.transactions().back().end, I2cTransaction::End::RepeatedStart);
    EXPECT_EQ(diag.count("i2c-read-not-nacked"), 1u);
}

struct TriseCase {
    const char* name;
    std::uint32_t ccr;
    std::uint32_t trise;
    const char* want;  // the value the warning asks for, or nullptr: none
};

void PrintTo(const TriseCase& c, std::ostream* os) {
    *os << c.name;
}

class I2cControllerTrise : public I2cControllerTest,
                           public ::testing::WithParamInterface<TriseCase> {};

// RM0383 18.6.9 at PCLK1 = 16 MHz (62.5 ns): 1000 ns / 62.5 + 1 = 17 in
// standard mode, 300 ns / 62.5 = 4.8 -> 4, + 1 = 5 in fast mode.
TEST_P(I2cControllerTrise, CheckedAgainstTheModesRiseTime) {
    const auto c = GetParam();
    route();
    wr(reg::CR2, 16);
    wr(reg::CCR, c.ccr);
    wr(reg::TRISE, c.trise);
    wr(reg::CR1, PE);
    // Sends a start so that the count below also shows that using the bus does not repeat the
    // warning given when the block was enabled.
    set_bits(reg::CR1, START);
    wait_sr1(SB);
    if (c.want == nullptr) {
        EXPECT_EQ(diag.count("i2c-trise"), 0u);
        return;
    }
    EXPECT_EQ(diag.count("i2c-trise"), 1u) << "once, not again at the start";
    // Looks for the value the message recommends, not the one that was written: the case with 16
    // must ask for "TRISE = 17".
    EXPECT_NE(last_warning("i2c-trise").find(std::string("TRISE = ") + c.want), std::string::npos)
        << last_warning("i2c-trise");
}

// The right value depends on the mode alone: 17 is accepted in standard mode but wrong in fast
// mode, where 5 is wanted whichever duty is selected. Values that are too long are reported as
// well as those that are too short.
INSTANTIATE_TEST_SUITE_P(Rm0383, I2cControllerTrise,
                         ::testing::Values(TriseCase{"standard_17", 80, 17, nullptr},
                                           TriseCase{"standard_16_too_short", 80, 16, "17"},
                                           TriseCase{"standard_18_too_long", 80, 18, "17"},
                                           TriseCase{"standard_reset_value_2", 80, 2, "17"},
                                           TriseCase{"fast_5", FS | DUTY | 2, 5, nullptr},
                                           TriseCase{"fast_4", FS | DUTY | 2, 4, "5"},
                                           TriseCase{"fast_with_the_standard_17", FS | 14, 17,
                                                     "5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the controller with the display parts on its bus

// With the chip's controller: the outputs change at the end of each byte's
// acknowledge clock, and the expander sees the real bus clock.
TEST(Pcf8574OnI2c1, OutputChangesAtTheAcknowledgeAndFastClockWarns) {
    // Built without the fixture and without set_clock(), so times here are real ones at the reset
    // clock rather than PCLK1 periods.
    Scheduler sched;
    Diagnostics diag;
    diag.time_source = [&] { return sched.now(); };
    test::FakeIrqSink irq;
    I2cBus bus;
    GpioPort gpiob{'B', GpioPort::port_b_reset(), diag, sched};
    I2cController i2c{"I2C1",
                      diag,
                      sched,
                      irq,
                      31,
                      32,
                      bus,
                      SignalPins({{&gpiob, 8, kAf4}}),
                      SignalPins({{&gpiob, 9, kAf4}})};
    Pcf8574 pcf{"PCF8574", diag};
    bus.attach(pcf);
    std::vector<Picoseconds> changed_at;
    pcf.on_output([&](std::uint8_t) { changed_at.push_back(sched.now()); });
    gpiob.write(0x00, 4, gpiob.read(0x00, 4) | 0xA0000u);
    gpiob.write(0x24, 4, 0x44u);
    gpiob.write(0x04, 4, 0x300u);
    i2c.write(reg::CR2, 4, 16);
    i2c.write(reg::CCR, 4, FS | DUTY | 2);  // 320 kHz
    i2c.write(reg::CR1, 4, PE);
    // Steps from event to event until the flag shows. If nothing is scheduled the ASSERT ends this
    // lambda only, which keeps the test from looping for ever.
    auto wait = [&](std::uint32_t flag) {
        while ((i2c.read(reg::SR1, 4) & flag) == 0) {
            ASSERT_NE(sched.next_deadline(), kNever);
            sched.run_until(sched.next_deadline());
        }
    };
    // Writes CR1 whole, so PE has to be repeated with START, and again with STOP below; leaving it
    // out would disable the block in the middle of the transfer.
    i2c.write(reg::CR1, 4, PE | START);
    wait(SB);
    i2c.write(reg::DR, 4, 0x4E);
    wait(ADDR);
    (void)i2c.read(reg::SR2, 4);
    for (std::uint8_t b : {0x4D, 0x49}) {
        i2c.write(reg::DR, 4, b);
        wait(BTF);
    }
    i2c.write(reg::CR1, 4, PE | STOP);
    sched.run_until(sched.now() + 100 * kResetClockPeriod);
    ASSERT_EQ(i2c.transactions().size(), 1u);
    const auto& t = i2c.transactions().front();
    // 0x4D and 0x49 differ from each other, so each data byte brings one change, at the end of its
    // own acknowledge clock.
    ASSERT_EQ(changed_at.size(), 2u);
    EXPECT_EQ(changed_at[0], t.data[0].end);
    EXPECT_EQ(changed_at[1], t.data[1].end);
    EXPECT_EQ(pcf.outputs(), 0x49);
    // Several bytes went out at 320 kHz, but the expander reports the speed once.
    EXPECT_EQ(diag.count("i2c-too-fast"), 1u);
}

// The whole chain: I2C1 at 100 kHz -> PCF8574 -> backpack -> HD44780, driven
// by register accesses as a polled driver makes them.
TEST(LcdOnI2c1, InitialiseAndWriteThroughTheBus) {
    Scheduler sched;
    Diagnostics diag;
    diag.time_source = [&] { return sched.now(); };
    test::FakeIrqSink irq;
    I2cBus bus;
    GpioPort gpiob{'B', GpioPort::port_b_reset(), diag, sched};
    gpiob.set_external_pull(8, true);
    gpiob.set_external_pull(9, true);
    I2cController i2c{"I2C1",
                      diag,
                      sched,
                      irq,
                      31,
                      32,
                      bus,
                      SignalPins({{&gpiob, 8, kAf4}}),
                      SignalPins({{&gpiob, 9, kAf4}})};
    Pcf8574 pcf{"PCF8574", diag};
    Hd44780 lcd{"LCD", diag, sched};
    // Joins the expander to the display. Both are declared first, as the backpack is built from
    // them.
    LcdBackpack backpack{pcf, lcd};
    bus.attach(pcf);

    gpiob.write(0x00, 4, gpiob.read(0x00, 4) | 0xA0000u);
    gpiob.write(0x24, 4, 0x44u);
    gpiob.write(0x04, 4, 0x300u);
    i2c.write(reg::CR2, 4, 16);
    i2c.write(reg::CCR, 4, 80);
    i2c.write(reg::TRISE, 4, 17);
    i2c.write(reg::CR1, 4, PE);

    auto wait_sr1 = [&](std::uint32_t flag) {
        while ((i2c.read(reg::SR1, 4) & flag) == 0) {
            ASSERT_NE(sched.next_deadline(), kNever);
            sched.run_until(sched.next_deadline());
        }
    };
    // Sends one display byte as two nibbles, each written twice: with bit 2 of the control part
    // set, then cleared. That bit is the display's enable line, and the nibble is taken as it
    // falls. For 'C' (0x43) with rs the bytes are 0x4D, 0x49, 0x3D, 0x39.
    auto write4 = [&](std::uint8_t x, bool rs) {
        // The previous call returned with its stop still going out, so wait for the bus to be free
        // before asking for a new start.
        while ((i2c.read(reg::SR2, 4) & BUSY) != 0) {
            sched.run_until(sched.next_deadline());
        }
        // Bit 3 keeps the backlight on and stays set in all four bytes, bit 2 is enable, and bit 0
        // selects data instead of a command.
        const std::uint8_t ctl = rs ? 0x0D : 0x0C;
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>((x & 0xF0) | ctl),
                                      static_cast<std::uint8_t>((x & 0xF0) | (ctl & ~0x04)),
                                      static_cast<std::uint8_t>(((x << 4) & 0xF0) | ctl),
                                      static_cast<std::uint8_t>(((x << 4) & 0xF0) | (ctl & ~0x04))};
        i2c.write(reg::CR1, 4, i2c.read(reg::CR1, 4) | START);
        wait_sr1(SB);
        i2c.write(reg::DR, 4, 0x4E);
        wait_sr1(ADDR);
        (void)i2c.read(reg::SR2, 4);
        for (auto b : bytes) {
            i2c.write(reg::DR, 4, b);
            wait_sr1(BTF);
        }
        i2c.write(reg::CR1, 4, i2c.read(reg::CR1, 4) | STOP);
    };
    auto delay_ms = [&](double ms) { sched.run_until(sched.now() + from_ms(ms)); };

    delay_ms(50);
    // Each pair is a command and the milliseconds to wait after it. 0x03 three times and then 0x02
    // bring the controller into 4-bit mode from an unknown state; 0x28 sets two lines, 0x08 turns
    // the display off, 0x01 clears it, 0x06 makes the cursor advance and 0x0C turns the display
    // on.
    const std::pair<std::uint8_t, double> init[] = {{0x03, 5},  {0x03, 1}, {0x03, 10},
                                                    {0x02, 10}, {0x28, 1}, {0x08, 1},
                                                    {0x01, 2},  {0x06, 1}, {0x0C, 0}};
    for (auto [c, wait] : init) {
        write4(c, false);
        delay_ms(wait);
    }
    // Sets the display address to 0, the start of the first row.
    write4(0x80, false);
    for (char ch : std::string("Current RPM")) {
        write4(static_cast<std::uint8_t>(ch), true);
    }
    delay_ms(1);
    // The 11 characters are padded with 9 blanks to the 20 columns of a row.
    EXPECT_EQ(lcd.rows()[0], "Current RPM         ");
    EXPECT_TRUE(lcd.four_bit());
    EXPECT_TRUE(lcd.two_lines());
    EXPECT_TRUE(backpack.backlight());
    // No complaint of any kind, so the delays, the bus speed and the register set-up all satisfied
    // the models.
    EXPECT_EQ(diag.total(), 0u) << (diag.warnings().empty() ? "" : diag.warnings()[0].message);
    // One instruction = start + 5 bytes + stop on the wire.
    const auto& t = i2c.transactions().back();
    // t.start is the end of the start condition, so its own 5 us are not in this span: five bytes
    // of 90 us and a 5 us stop make 455 us.
    EXPECT_EQ(*t.stop - t.start, from_us(450 + 5));
}

}  // namespace
}  // namespace tw
