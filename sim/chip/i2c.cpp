#include "chip/i2c.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
using namespace i2c_reg;
static_assert(reg::implemented(CR2.fields) == 0x1F3Fu && reg::implemented(OAR1.fields) == 0xC3FFu &&
              reg::implemented(CCR.fields) == 0xCFFFu);
// The error flags (rc_w0): BERR, ARLO, AF, OVR, PECERR, TIMEOUT, SMBALERT.
constexpr std::uint32_t kSr1ErrorBits = reg::bits_of(SR1.fields, reg::Access::rc_w0);
constexpr std::uint32_t kSeenBits = SB | ADDR | BTF;
}  // namespace

const reg::Behaviour<I2cController>& I2cController::behaviour() {
    static constexpr reg::Hook<I2cController> kHooks[] = {
        {.reg = &CR1, .write = &I2cController::wrote_cr1},
        {.reg = &CR2, .write = &I2cController::wrote_cr2},
        {.reg = &DR, .read = &I2cController::read_dr, .write = &I2cController::wrote_dr},
        {.reg = &SR1, .read = &I2cController::read_sr1, .write = &I2cController::wrote_sr1},
        {.reg = &SR2, .read = &I2cController::read_sr2},
        {.reg = &CCR, .write = &I2cController::wrote_ccr},
        {.reg = &TRISE, .write = &I2cController::wrote_trise},
    };
    static constexpr reg::Behaviour<I2cController> kBehaviour{kHooks};
    return kBehaviour;
}

I2cController::I2cController(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq,
                             int ev_irq, int er_irq, I2cBus& bus, SignalPins scl, SignalPins sda)
    : Peripheral(diag),
      name_(std::move(name)),
      sched_(sched),
      irq_(irq),
      ev_irq_(ev_irq),
      er_irq_(er_irq),
      bus_(bus),
      scl_(std::move(scl)),
      sda_(std::move(sda)),
      regs_(*this, diag, kMap, behaviour()) {
    // The block's own line drivers idle released (open drain lets go; a
    // push-pull pin would drive high). Bits are not put on the pins: the
    // bus carries bytes.
    scl_.drive(true);
    sda_.drive(true);
    bus_.on_line_change([this] { lines_changed(); });
    const auto config_changed = [this] {
        push_pull_warned_ = false;
        if (own_lines_ && current_on_bus_ && !pins_routed()) {
            diag_.warn(
                "i2c-pins-unrouted",
                fmt::format("{}: SCL/SDA pin taken off the bus during a transaction", name_));
            bus_.release();
            wire(I2cSegment::Kind::Release, sched_.now());
            current_on_bus_ = false;
        }
        check_pins();
        lines_changed();
    };
    scl_.on_config_change(config_changed);
    sda_.on_config_change(config_changed);
    reset();
}

I2cController::~I2cController() {
    sched_.cancel(event_);
}

void I2cController::reset() {
    enter_reset();
    regs_.reset();
    freq_warned_.reset();
    push_pull_warned_ = false;
    update_irqs();
}

// SWRST: every register at its reset value, and held there.
void I2cController::enter_reset() {
    disable(I2cTransaction::End::Disabled);
    for (const auto& w : regs_.words()) {
        regs_.value(w) = regs_.reset_value(*w.reg, w.index);
    }
    regs_[CR1] = SWRST;
    sr1_seen_ = 0;
    ccr_warned_ = false;
    trise_warned_.reset();
    freq_warned_.reset();
    update_irqs();
}

void I2cController::on_transaction_end(std::function<void(const I2cTransaction&)> listener) {
    end_listeners_.push_back(std::move(listener));
}

void I2cController::on_wire(std::function<void(const I2cSegment&)> listener) {
    wire_listeners_.push_back(std::move(listener));
}

std::optional<Picoseconds> I2cController::wire_busy_since() const noexcept {
    if (!on_bus()) {
        return std::nullopt;
    }
    switch (phase_) {
        case Phase::StartCond:
        case Phase::StopCond:
            return cond_begin_;
        case Phase::Address:
        case Phase::Data:
            return byte_start_;
        default:
            return std::nullopt;
    }
}

// Tells the wire listeners about a condition or byte now over (or the
// lines let go), while the transfer is on the board's bus.
void I2cController::wire(I2cSegment::Kind kind, Picoseconds begin, bool ack, bool from_slave) {
    if (wire_listeners_.empty()) {
        return;
    }
    I2cSegment s;
    s.kind = kind;
    s.begin = begin;
    s.end = sched_.now();
    if (kind == I2cSegment::Kind::Byte) {
        s.clock = I2cClock{byte_high_, byte_period_ - byte_high_};
        s.value = shift_;
        s.ack = ack;
        s.from_slave = from_slave;
    }
    for (auto& l : wire_listeners_) {
        l(s);
    }
}

// ---------------------------------------------------------------- state

bool I2cController::pins_routed() const noexcept {
    return scl_.routed() && sda_.routed();
}

bool I2cController::busy() const noexcept {
    return own_lines_ || (pins_routed() && bus_.sda_held_low());
}

std::uint32_t I2cController::sr2() const noexcept {
    if (SWRST.test(regs_[CR1])) {
        return 0;
    }
    return (msl_ ? MSL.mask() : 0u) | (busy() ? BUSY.mask() : 0u) | (tra_ ? TRA.mask() : 0u);
}

std::uint64_t I2cController::scl_high_cycles() const noexcept {
    const bool fs = FS.test(regs_[CCR]), duty = DUTY.test(regs_[CCR]);
    std::uint64_t c = CCR_VALUE.get(regs_[CCR]);
    const std::uint64_t min = fs && duty ? 1 : 4;
    if (c < min) {
        c = min;
    }
    return fs && duty ? 9 * c : c;
}

std::uint64_t I2cController::scl_low_cycles() const noexcept {
    const bool fs = FS.test(regs_[CCR]), duty = DUTY.test(regs_[CCR]);
    std::uint64_t c = CCR_VALUE.get(regs_[CCR]);
    const std::uint64_t min = fs && duty ? 1 : 4;
    if (c < min) {
        c = min;
    }
    if (!fs) {
        return c;
    }
    return duty ? 16 * c : 2 * c;
}

double I2cController::scl_hz() const noexcept {
    return static_cast<double>(pclk1_.hz) / static_cast<double>(scl_period_cycles());
}

// ------------------------------------------------------------ registers

std::uint32_t I2cController::read_dr(std::uint32_t stored, unsigned) {
    const std::uint32_t v = stored;
    if (rx_waiting_) {
        // Receiver, BTF: the byte in the shift register moves to DR
        // (RxNE stays 1) and SCL is let go.
        regs_[DR] = rx_shift_;
        rx_waiting_ = false;
        regs_[SR1] &= ~BTF.mask();
        sr1_seen_ &= ~BTF.mask();
        if (phase_ == Phase::Stalled && !tra_) {
            begin_receive();
        }
        update_irqs();
        return v;
    }
    if (RXNE.test(regs_[SR1])) {
        regs_[SR1] &= ~RXNE.mask();  // EV7: cleared by reading DR
        update_irqs();
        return v;
    }
    // SR1 read then DR access clears BTF (RM0383 18.6.6).
    if (BTF.test(regs_[SR1]) && BTF.test(sr1_seen_)) {
        regs_[SR1] &= ~BTF.mask();
        sr1_seen_ &= ~BTF.mask();
        if (phase_ == Phase::Stalled && dr_full_) {
            begin_data();
        }
        update_irqs();
    }
    return v;
}

// The first half of the clear sequences: what this read saw.
std::uint32_t I2cController::read_sr1(std::uint32_t stored, unsigned) {
    sr1_seen_ = stored & kSeenBits;
    return stored;
}

std::uint32_t I2cController::read_sr2(std::uint32_t, unsigned) {
    const std::uint32_t v = sr2();
    // SR1 read then SR2 read clears ADDR (EV6).
    if (ADDR.test(regs_[SR1]) && ADDR.test(sr1_seen_)) {
        regs_[SR1] &= ~ADDR.mask();
        sr1_seen_ &= ~ADDR.mask();
        if (phase_ == Phase::WaitAddr) {
            phase_ = Phase::Stalled;
            if (tra_) {
                regs_[SR1] |= TXE.mask();
                if (dr_full_) {
                    begin_data();
                }
            } else {
                begin_receive();  // SCL let go: the first byte comes in
            }
        }
        update_irqs();
    }
    return v;
}

// While SWRST holds the block in reset, only CR1 takes a write.
void I2cController::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t reg = offset & ~3u;
    if (SWRST.test(regs_[CR1]) && reg != CR1.offset && regs_.modelled(reg)) {
        diag_.warn("i2c-reset-write",
                   fmt::format("{}: write to offset 0x{:02X} while SWRST holds the block in "
                               "reset (ignored)",
                               name_, reg));
        return;
    }
    regs_.write(offset, size, value);
}

void I2cController::wrote_cr1(const reg::Write& w) {
    regs_[CR1] = w.old;
    write_cr1(w.value);
}

void I2cController::wrote_cr2(const reg::Write& w) {
    regs_[CR2] = w.old;
    write_cr2(w.value);
}

void I2cController::wrote_dr(const reg::Write& w) {
    regs_[DR] = w.old;
    write_dr(static_cast<std::uint8_t>(DR_DATA.get(w.value)));
}

// rc_w0: a 0 clears an error flag, a 1 leaves it; the rest is read-only.
void I2cController::wrote_sr1(const reg::Write&) {
    update_irqs();
}

void I2cController::wrote_ccr(const reg::Write&) {
    if (PE.test(regs_[CR1])) {
        diag_.warn("i2c-config-while-enabled",
                   fmt::format("{}: CCR written while PE = 1 (it must be set with the block "
                               "disabled); taken from the next byte",
                               name_));
    }
    ccr_warned_ = false;
    trise_warned_.reset();
}

void I2cController::wrote_trise(const reg::Write&) {
    if (PE.test(regs_[CR1])) {
        diag_.warn("i2c-config-while-enabled",
                   fmt::format("{}: TRISE written while PE = 1 (it must be set with the "
                               "block disabled)",
                               name_));
    }
    trise_warned_.reset();
}

void I2cController::write_cr1(std::uint32_t v) {
    const std::uint32_t old = regs_[CR1];
    if (SWRST.test(v)) {
        if (!SWRST.test(old)) {
            enter_reset();
        }
        regs_[CR1] = SWRST;  // held in reset: every other bit at its reset value
        return;
    }
    if (SWRST.test(old)) {
        regs_[CR1] = 0;  // released from reset; the rest of the write applies below
    }
    const bool was_enabled = PE.test(regs_[CR1]);
    if (!PE.test(v)) {
        if (was_enabled) {
            disable(I2cTransaction::End::Disabled);
        }
        // START, STOP, ACK and POS are cleared by hardware while PE = 0.
        regs_[CR1] = v & ~(START | STOP | ACK | POS);
        update_irqs();
        return;
    }
    regs_[CR1] = v;
    if (!was_enabled) {
        check_freq();
        check_pins();
        check_timing_config("enabled");
        check_trise("enabled");
    }
    const std::uint32_t rose = v & ~old;
    if ((rose & (START | STOP)) == 0) {
        return;
    }
    switch (phase_) {
        case Phase::Idle:
            if (STOP.test(regs_[CR1]) && !START.test(regs_[CR1])) {
                // Not master: no stop condition to send.
                regs_[CR1] &= ~STOP.mask();
            }
            try_start();
            break;
        case Phase::WaitSb:
        case Phase::WaitAddr:
        case Phase::Stalled:
        case Phase::Nacked:
            act_on_requests();
            break;
        default:
            break;  // taken at the end of the byte or condition in progress
    }
    update_irqs();
}

void I2cController::write_cr2(std::uint32_t v) {
    const unsigned old_freq = FREQ.get(regs_[CR2]);
    regs_[CR2] = v;
    // Checked when the block is enabled (set-up may take several writes),
    // and on a change while it is enabled.
    if (PE.test(regs_[CR1]) && FREQ.get(regs_[CR2]) != old_freq) {
        check_freq();
    }
    update_irqs();
}

void I2cController::set_clock(ClockRate pclk1) {
    if (pclk1 == pclk1_ || pclk1.period == 0) {
        return;
    }
    pclk1_ = pclk1;
    freq_warned_.reset();
    if (PE.test(regs_[CR1])) {
        check_freq();
    }
}

// FREQ names PCLK1 in whole MHz (RM0383 18.6.2); for a PCLK1 that is not a
// whole number of MHz either neighbour is taken.
void I2cController::check_freq() {
    const unsigned freq = regs_[CR2] & FREQ.mask();
    const auto lo = static_cast<unsigned>(pclk1_.hz / 1'000'000);
    const unsigned hi = lo + (pclk1_.hz % 1'000'000 != 0 ? 1u : 0u);
    if (freq == lo || freq == hi || freq_warned_ == freq) {
        return;
    }
    freq_warned_ = freq;
    const bool allowed = freq >= 2 && freq <= 50;
    diag_.warn("i2c-freq",
               fmt::format("{}: CR2.FREQ = {} MHz{} but PCLK1 runs at {} MHz; the data set-up "
                           "and hold delays derived from it are wrong",
                           name_, freq, allowed ? "" : " (outside 2..50)",
                           fmt::format("{:g}", static_cast<double>(pclk1_.hz) / 1e6)));
}

void I2cController::write_dr(std::uint8_t v) {
    if (PE.test(regs_[CR1]) && msl_ && !tra_ &&
        (phase_ == Phase::Data || phase_ == Phase::Stalled)) {
        diag_.warn(
            "i2c-dr-write-receiving",
            fmt::format("{}: DR written while the master receives (TRA = 0); ignored", name_));
        return;
    }
    regs_[DR] = v;
    if (!PE.test(regs_[CR1])) {
        return;
    }
    // EV5: SR1 read then DR write clears SB; the byte is the address.
    if (SB.test(regs_[SR1]) && SB.test(sr1_seen_)) {
        regs_[SR1] &= ~SB;
        sr1_seen_ &= ~SB;
        if (phase_ == Phase::WaitSb) {
            begin_address();
            update_irqs();
            return;
        }
    }
    // SR1 read then DR access clears BTF.
    if (BTF.test(regs_[SR1]) && BTF.test(sr1_seen_)) {
        regs_[SR1] &= ~BTF;
        sr1_seen_ &= ~BTF;
    }
    switch (phase_) {
        case Phase::Address:
        case Phase::WaitAddr:
        case Phase::Data:
            if (dr_full_) {
                diag_.warn("i2c-dr-overwrite",
                           fmt::format("{}: DR written while it still held an unsent byte (TxE = "
                                       "0); the earlier byte is lost",
                                       name_));
            }
            dr_full_ = true;
            regs_[SR1] &= ~TXE;
            break;
        case Phase::Stalled:
            dr_full_ = true;
            if (BTF.test(regs_[SR1])) {
                regs_[SR1] &= ~TXE;  // waits for the BTF clearing sequence
            } else if (tra_) {
                begin_data();
            }
            break;
        default:
            break;
    }
    update_irqs();
}

// ------------------------------------------------------------- transfer

void I2cController::disable(I2cTransaction::End why) {
    sched_.cancel(event_);
    if (own_lines_) {
        if (phase_ != Phase::StopCond) {
            diag_.warn("i2c-disabled-mid-transfer",
                       fmt::format("{}: disabled or reset while master of the bus; the lines "
                                   "are let go without a stop condition",
                                   name_));
        }
        if (current_on_bus_ && pins_routed()) {
            bus_.release();
            wire(I2cSegment::Kind::Release, sched_.now());
        }
        if (phase_ != Phase::StopCond) {
            abandon(why == I2cTransaction::End::Disabled ? "the block disabled or reset"
                                                         : "the block stopped");
        }
        finish_transaction(why, std::nullopt);
    }
    own_lines_ = false;
    current_on_bus_ = false;
    phase_ = Phase::Idle;
    regs_[SR1] = 0;
    sr1_seen_ = 0;
    msl_ = tra_ = false;
    dr_full_ = false;
    rx_waiting_ = false;
    last_rx_acked_ = false;
    regs_[CR1] &= ~(START | STOP);
    update_irqs();
}

void I2cController::try_start() {
    if (phase_ != Phase::Idle || !PE.test(regs_[CR1]) || !START.test(regs_[CR1]) || busy()) {
        return;  // a pending START waits for the bus to become free
    }
    begin_start_condition();
}

void I2cController::begin_start_condition() {
    const bool repeated = own_lines_;
    if (repeated) {
        warn_if_read_not_nacked("repeated start");
        finish_transaction(I2cTransaction::End::RepeatedStart, std::nullopt);
    } else {
        current_on_bus_ = pins_routed();
        check_pins();
        check_timing_config("start");
    }
    check_trise("start");
    own_lines_ = true;
    cond_begin_ = sched_.now();
    if (tra_ || !msl_) {
        regs_[SR1] &= ~(BTF | TXE);  // the receiver keeps BTF (a byte still in the shift register)
    }
    tra_ = false;
    dr_full_ = false;
    phase_ = Phase::StartCond;
    sched_.cancel(event_);
    event_ = sched_.after(half_period(), [this] { start_condition_done(); });
    update_irqs();
}

void I2cController::start_condition_done() {
    event_ = {};
    if (on_bus() && bus_.sda_held_low()) {
        // A repeated start needs SDA high first: lost to whoever holds it.
        arbitration_lost();
        return;
    }
    regs_[CR1] &= ~START;
    regs_[SR1] |= SB;
    sr1_seen_ &= ~SB;
    msl_ = true;
    if (on_bus()) {
        bus_.start(scl_hz());
        wire(I2cSegment::Kind::Start, cond_begin_);
    }
    ++stats_.transactions;
    current_ = I2cTransaction{};
    current_.start = sched_.now();
    current_.on_bus = on_bus();
    log_open_ = true;
    phase_ = Phase::WaitSb;
    if (STOP.test(regs_[CR1])) {
        begin_stop_condition();  // STOP after the start condition
    }
    update_irqs();
}

void I2cController::begin_address() {
    shift_ = regs_[DR];
    shifting_address_ = true;
    dr_full_ = false;
    phase_ = Phase::Address;
    byte_start_ = sched_.now();
    byte_period_ = scl_period_time();
    byte_high_ = scl_high_cycles() * pclk1_.period;
    byte_hz_ = static_cast<double>(pclk1_.hz) / static_cast<double>(scl_period_cycles());
    schedule_byte();
}

void I2cController::begin_data() {
    shift_ = regs_[DR];
    shifting_address_ = false;
    dr_full_ = false;
    regs_[SR1] |= TXE;
    regs_[SR1] &= ~BTF;
    phase_ = Phase::Data;
    byte_start_ = sched_.now();
    byte_period_ = scl_period_time();
    byte_high_ = scl_high_cycles() * pclk1_.period;
    byte_hz_ = static_cast<double>(pclk1_.hz) / static_cast<double>(scl_period_cycles());
    schedule_byte();
}

void I2cController::schedule_byte() {
    sched_.cancel(event_);
    const Picoseconds p = byte_period_;
    Picoseconds when = byte_start_ + 9 * p;
    if (on_bus() && bus_.sda_held_low() && !receiving()) {
        // The first 1 bit still to be sent (sampled mid-bit) loses.
        for (int k = 0; k < 8; ++k) {
            const Picoseconds tk = byte_start_ + static_cast<Picoseconds>(k) * p + p / 2;
            if (((shift_ >> (7 - k)) & 1u) != 0 && tk >= sched_.now()) {
                when = tk;
                break;
            }
        }
    }
    event_ = sched_.at(when, [this] { byte_event(); });
}

void I2cController::byte_event() {
    event_ = {};
    if (sched_.now() < byte_start_ + 9 * byte_period_) {
        if (on_bus()) {
            wire(I2cSegment::Kind::Byte, byte_start_);  // cut short
        }
        arbitration_lost();
        return;
    }
    ++stats_.bytes;
    const double hz = byte_hz_;
    bool ack = false;
    if (shifting_address_) {
        if (on_bus()) {
            ack = bus_.address(shift_, hz);
            wire(I2cSegment::Kind::Byte, byte_start_, ack);
        }
        address_done(ack);
    } else if (receiving()) {
        // The master's (N)ACK in the ninth clock (RM0383 18.6.1, POS).
        const bool ack_now = ACK.test(regs_[CR1]);
        const bool master_ack = POS.test(regs_[CR1]) ? pos_ack_ : ack_now;
        pos_ack_ = ack_now;
        // Off the bus the lines are pulled high inside: all ones.
        const std::uint8_t value = on_bus() ? bus_.read(hz, master_ack) : 0xFF;
        if (on_bus()) {
            shift_ = value;  // the bits the slave put on SDA, for the waveform
            wire(I2cSegment::Kind::Byte, byte_start_, master_ack, true);
        }
        received(value, master_ack);
    } else {
        if (on_bus()) {
            ack = bus_.write(shift_, hz);
            wire(I2cSegment::Kind::Byte, byte_start_, ack);
        }
        data_done(ack);
    }
}

void I2cController::address_done(bool ack) {
    if (log_open_) {
        auto& t = current_;
        t.address_sent = true;
        t.address_byte = shift_;
        t.address_end = sched_.now();
        t.address_acked = ack;
    }
    if (ack) {
        regs_[SR1] |= ADDR;
        sr1_seen_ &= ~ADDR;
        tra_ = (shift_ & 1u) == 0;
        pos_ack_ = ACK.test(regs_[CR1]);
        last_rx_acked_ = false;
        phase_ = Phase::WaitAddr;
    } else {
        regs_[SR1] |= AF;  // ADDR never sets after a NACK
        ++stats_.nacks;
        ++stats_.address_nacks;
        diag_.warn("i2c-address-nack",
                   fmt::format("{}: address 0x{:02X} ({}) not acknowledged{}", name_, shift_ >> 1,
                               (shift_ & 1u) != 0 ? "read" : "write",
                               on_bus() ? "" : " (the pins are not on the bus)"));
        phase_ = Phase::Nacked;
    }
    act_on_requests();
    update_irqs();
}

void I2cController::data_done(bool ack) {
    ++stats_.data_bytes;
    if (log_open_) {
        current_.data.push_back(I2cByteRecord{shift_, sched_.now(), ack});
    }
    if (!ack) {
        regs_[SR1] |= AF;
        ++stats_.nacks;
        diag_.warn("i2c-data-nack",
                   fmt::format("{}: data byte 0x{:02X} to 0x{:02X} not acknowledged{}", name_,
                               shift_, current_.address_byte >> 1,
                               on_bus() ? "" : " (the pins are not on the bus)"));
        phase_ = Phase::Nacked;
        act_on_requests();
        update_irqs();
        return;
    }
    if (act_on_requests()) {
        update_irqs();
        return;
    }
    if (dr_full_) {
        begin_data();  // the waiting byte goes out, TxE = 1 again
    } else {
        regs_[SR1] |= BTF;  // SCL held low until software writes DR
        sr1_seen_ &= ~BTF;
        phase_ = Phase::Stalled;
    }
    update_irqs();
}

void I2cController::begin_receive() {
    shifting_address_ = false;
    phase_ = Phase::Data;
    byte_start_ = sched_.now();
    byte_period_ = scl_period_time();
    byte_high_ = scl_high_cycles() * pclk1_.period;
    byte_hz_ = static_cast<double>(pclk1_.hz) / static_cast<double>(scl_period_cycles());
    schedule_byte();
}

void I2cController::received(std::uint8_t value, bool ack) {
    ++stats_.data_bytes;
    if (log_open_) {
        current_.data.push_back(I2cByteRecord{value, sched_.now(), ack});
    }
    last_rx_acked_ = ack;
    if (!RXNE.test(regs_[SR1])) {
        regs_[DR] = value;
        regs_[SR1] |= RXNE;
    } else {
        rx_shift_ = value;  // DR not read yet: BTF, SCL held low
        rx_waiting_ = true;
        regs_[SR1] |= BTF;
        sr1_seen_ &= ~BTF;
    }
    if (act_on_requests()) {
        update_irqs();
        return;
    }
    // A NACKed byte does not stop the master: the next one is clocked in as
    // after an acknowledged byte, until STOP or START takes effect.
    if (rx_waiting_) {
        phase_ = Phase::Stalled;
    } else {
        begin_receive();
    }
    update_irqs();
}

void I2cController::warn_if_read_not_nacked(const char* what) {
    if (!msl_ || tra_ || !last_rx_acked_) {
        return;
    }
    last_rx_acked_ = false;
    diag_.warn("i2c-read-not-nacked",
               fmt::format("{}: {} after a byte read with ACK (the master must NACK the last "
                           "byte: ACK = 0 in time); the slave expects to send another byte and "
                           "may hold SDA low",
                           name_, what));
}

bool I2cController::act_on_requests() {
    if (STOP.test(regs_[CR1])) {
        begin_stop_condition();
        return true;
    }
    if (START.test(regs_[CR1])) {
        begin_start_condition();
        return true;
    }
    return false;
}

void I2cController::arbitration_lost() {
    sched_.cancel(event_);
    regs_[SR1] |= ARLO;
    regs_[SR1] &= ~(SB | ADDR | BTF | TXE);
    msl_ = tra_ = false;
    regs_[CR1] &= ~STOP;
    own_lines_ = false;
    dr_full_ = false;
    rx_waiting_ = false;
    phase_ = Phase::Idle;
    ++stats_.arbitration_lost;
    if (current_on_bus_) {
        bus_.release();
        wire(I2cSegment::Kind::Release, sched_.now());
    }
    abandon(bus_.sda_held_low() ? "arbitration lost: SDA held low on the bus" : "arbitration lost");
    current_on_bus_ = false;
    finish_transaction(I2cTransaction::End::ArbitrationLost, std::nullopt);
    update_irqs();
    try_start();
}

void I2cController::begin_stop_condition() {
    warn_if_read_not_nacked("stop");
    cond_begin_ = sched_.now();
    if (tra_ || !msl_) {
        regs_[SR1] &= ~(BTF | TXE);  // the receiver keeps BTF and RxNE
    }
    dr_full_ = false;
    phase_ = Phase::StopCond;
    sched_.cancel(event_);
    event_ = sched_.after(half_period(), [this] { stop_condition_done(); });
}

void I2cController::stop_condition_done() {
    event_ = {};
    regs_[CR1] &= ~STOP;
    msl_ = tra_ = false;
    own_lines_ = false;
    phase_ = Phase::Idle;
    if (on_bus()) {
        bus_.stop();
        wire(I2cSegment::Kind::Stop, cond_begin_);
    }
    current_on_bus_ = false;
    finish_transaction(I2cTransaction::End::Stop, sched_.now());
    update_irqs();
    try_start();
}

void I2cController::lines_changed() {
    if ((phase_ == Phase::Address || phase_ == Phase::Data) && on_bus()) {
        schedule_byte();
    }
    try_start();
}

void I2cController::check_pins() {
    if (push_pull_warned_ || !PE.test(regs_[CR1])) {
        return;
    }
    std::string pins;
    for (const SignalPins* line : {&scl_, &sda_}) {
        for (const auto& name : line->routed_push_pull()) {
            pins += fmt::format("{}{}", pins.empty() ? "" : ", ", name);
        }
    }
    if (!pins.empty()) {
        push_pull_warned_ = true;
        diag_.warn("i2c-push-pull",
                   fmt::format("{}: {} routed to the bus as push-pull (OTYPER = 0): the pin "
                               "drives the open-drain line high against any part pulling it low",
                               name_, pins));
    }
}

void I2cController::check_timing_config(const char* why) {
    if (ccr_warned_) {
        return;
    }
    const bool fs = FS.test(regs_[CCR]), duty = DUTY.test(regs_[CCR]);
    const unsigned min = fs && duty ? 1 : 4;
    const unsigned c = CCR_VALUE.get(regs_[CCR]);
    if (c < min) {
        ccr_warned_ = true;
        diag_.warn(
            "i2c-ccr",
            fmt::format("{} ({}): CCR = {} is below its minimum {} in {} mode; the bus "
                        "runs with {}",
                        name_, why, c, min,
                        !fs ? "standard" : (duty ? "fast (DUTY = 1)" : "fast (DUTY = 0)"), min));
    }
}

void I2cController::check_trise(const char* why) {
    const bool fs = FS.test(regs_[CCR]);
    const std::uint32_t key = (regs_[TRISE] & TRISE_VALUE.mask()) | (fs ? 0x100u : 0u);
    if (trise_warned_ == key) {
        return;
    }
    // RM0383 18.6.9: TRISE = Tr_max / TPCLK1 + 1 (integer part).
    const unsigned tr_max_ns = fs ? 300 : 1000;
    const auto want = static_cast<unsigned>(
        static_cast<std::uint64_t>(tr_max_ns) * pclk1_.hz / 1'000'000'000u + 1u);
    if ((regs_[TRISE] & TRISE_VALUE.mask()) == want) {
        return;
    }
    trise_warned_ = key;
    diag_.warn("i2c-trise",
               fmt::format("{} ({}): TRISE = {} but {} mode allows a rise time of at most {} ns, "
                           "{} PCLK1 periods at {} MHz: TRISE = {}",
                           name_, why, regs_[TRISE] & TRISE_VALUE.mask(), fs ? "fast" : "standard", tr_max_ns,
                           want - 1, fmt::format("{:g}", static_cast<double>(pclk1_.hz) / 1e6),
                           want));
}

void I2cController::abandon(const char* why) {
    ++stats_.abandoned;
    if (!log_open_) {
        diag_.warn("i2c-abandoned",
                   fmt::format("{}: transaction abandoned in its start condition: {}", name_, why));
        return;
    }
    const auto& t = current_;
    diag_.warn("i2c-abandoned",
               fmt::format("{}: transaction{} abandoned after {} byte(s): {}", name_,
                           t.address_sent ? fmt::format(" to 0x{:02X}", t.address_byte >> 1)
                                          : std::string(),
                           (t.address_sent ? 1 : 0) + t.data.size(), why));
}

void I2cController::finish_transaction(I2cTransaction::End why, std::optional<Picoseconds> stop) {
    if (!log_open_) {
        return;
    }
    log_open_ = false;
    current_.end = why;
    current_.stop = stop;
    if (log_.size() < kLogLimit) {
        log_.push_back(current_);
    } else {
        ++log_dropped_;
    }
    for (auto& l : end_listeners_) {
        l(current_);
    }
}

void I2cController::update_irqs() {
    const bool ev =
        ITEVTEN.test(regs_[CR2]) &&
        ((regs_[SR1] & (SB | ADDR | BTF)) != 0 || (ITBUFEN.test(regs_[CR2]) && (regs_[SR1] & (TXE | RXNE)) != 0));
    const bool er = ITERREN.test(regs_[CR2]) && (regs_[SR1] & kSr1ErrorBits) != 0;
    if (ev != ev_level_) {
        ev_level_ = ev;
        irq_.set_irq_level(ev_irq_, ev);
    }
    if (er != er_level_) {
        er_level_ = er;
        irq_.set_irq_level(er_irq_, er);
    }
}

}  // namespace tw
