#include "chip/usart.hpp"

#include <fmt/format.h>

#include <bit>

namespace tw {

using namespace usart_reg;

namespace {
// Flags that software clears by reading SR and then DR. IDLE is no error but shares the sequence,
// so it belongs in the mask.
constexpr std::uint32_t kErrorFlags = PE | FE | NF | ORE | IDLE;
// A change of one of these alters the bit time, the length or the meaning of a frame, hence the
// warning when it happens with a frame under way.
constexpr std::uint32_t kFormatBits = M | PCE | PS | OVER8;
}  // namespace

Usart::Usart(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
             SignalPins tx, SignalPins rx, std::uint32_t fck_hz)
    : Peripheral(diag),
      name_(std::move(name)),
      sched_(sched),
      irq_(irq),
      irq_number_(irq_number),
      tx_pins_(std::move(tx)),
      rx_pins_(std::move(rx)),
      clk_(ClockRate::of(fck_hz)),
      regs_(*this, diag, kMap, behaviour()),
      tx_dma_(name_ + "_TX"),
      rx_dma_(name_ + "_RX") {
    reset();
    rx_pins_.listen([this](bool level) { rx_line(level); });
}

// Pending events hold a pointer to this object and must not fire after it is gone.
Usart::~Usart() {
    sched_.cancel(tx_event_);
    sched_.cancel(rx_event_);
    sched_.cancel(idle_event_);
}

void Usart::reset() {
    sched_.cancel(tx_event_);
    sched_.cancel(rx_event_);
    sched_.cancel(idle_event_);
    // SR reads 0x00C0: TC, and TXE from the empty data register.
    regs_.reset();
    tdr_ = 0;
    sr_seen_ = 0;
    tc_seen_ = false;
    tx_state_ = Tx::Off;
    tx_changes_.clear();
    tx_next_ = 0;
    brr_warned_ = false;
    rx_busy_ = false;
    rx_.clear();
    idle_armed_ = false;
    set_tx_out(std::nullopt);
    update_irq();
}

std::uint64_t Usart::bit_cycles() const noexcept {
    if (!OVER8.test(cr1())) {
        return BRR_DIV.get(regs_[BRR]);
    }
    // 8x oversampling: DIV_Fraction[3] is not used (must be kept clear).
    return static_cast<std::uint64_t>(DIV_Mantissa.get(regs_[BRR])) * 8u +
           (DIV_Fraction.get(regs_[BRR]) & 7u);
}

double Usart::baud() const noexcept {
    const std::uint64_t b = bit_cycles();
    return b == 0 ? 0.0 : static_cast<double>(clk_.hz) / static_cast<double>(b);
}

Usart::Format Usart::format() const noexcept {
    Format f;
    f.clocks = bit_cycles();
    f.period = clk_.period;
    f.bit = f.clocks * f.period;
    f.bits = M.test(cr1()) ? 9 : 8;
    f.parity = PCE.test(cr1());
    f.odd = PS.test(cr1());
    switch (STOP.get(regs_[CR2])) {
        case 0:
            f.stop_halves = 2;
            break;  // 1 stop bit
        case 1:
            f.stop_halves = 1;
            break;  // 0.5
        case 2:
            f.stop_halves = 4;
            break;  // 2
        default:
            f.stop_halves = 3;
            break;  // 1.5
    }
    f.oversampling = OVER8.test(cr1()) ? 8 : 16;
    f.onebit = ONEBIT.test(regs_[CR3]);
    return f;
}

// ---------------------------------------------------------------- registers

const reg::Behaviour<Usart>& Usart::behaviour() {
    static constexpr reg::Hook<Usart> kHooks[] = {
        {.reg = &usart_reg::SR, .read = &Usart::read_sr, .write = &Usart::wrote_sr},
        {.reg = &usart_reg::DR, .read = &Usart::read_dr, .write = &Usart::wrote_dr},
        {.reg = &usart_reg::BRR, .write = &Usart::wrote_brr},
        {.reg = &usart_reg::CR1, .write = &Usart::wrote_cr1},
        {.reg = &usart_reg::CR2, .write = &Usart::wrote_cr2},
        {.reg = &usart_reg::CR3, .write = &Usart::wrote_cr3},
    };
    static constexpr reg::Behaviour<Usart> kBehaviour{kHooks};
    return kBehaviour;
}

// First half of the clearing sequences: remember what this read saw.
std::uint32_t Usart::read_sr(std::uint32_t stored, unsigned) {
    sr_seen_ = stored & kErrorFlags;
    tc_seen_ = TC.test(stored);
    return stored;
}

// The received word; the read clears RXNE, and the flags the SR read before
// it saw (the second half of their clearing sequence).
std::uint32_t Usart::read_dr(std::uint32_t stored, unsigned) {
    const std::uint32_t v = stored & (M.test(cr1()) ? 0x1FFu : 0xFFu);
    regs_[SR] &= ~(RXNE.mask() | sr_seen_);
    sr_seen_ = 0;
    update_irq();
    return v;
}

// TC, RXNE, LBD and CTS are rc_w0; the other flags are read-only.
void Usart::wrote_sr(const reg::Write&) {
    update_irq();
}

// A write goes to the transmit data register; DR reads keep the received word.
void Usart::wrote_dr(const reg::Write& w) {
    regs_[DR] = w.old;
    const std::uint32_t v = ((tdr_ & ~w.lanes) | w.written) & DR_DATA.mask();
    if (!UE.test(cr1()) || !TE.test(cr1())) {
        diag_.warn("usart-disabled",
                   fmt::format("{}: DR written with {}: the word waits, nothing is sent", name_,
                               !UE.test(cr1()) ? "UE = 0" : "TE = 0"));
    }
    if (tdr_full()) {
        ++tx_overwrites_;
        diag_.warn("usart-tx-overwrite",
                   fmt::format("{}: DR written while TXE = 0: word 0x{:02X} replaced by 0x{:02X}",
                               name_, tdr_, v));
    }
    tdr_ = static_cast<std::uint16_t>(v);
    set_tdr_full(true);
    if (tc_seen_) {
        regs_[SR] &= ~TC.mask();  // SR read then DR write
        tc_seen_ = false;
    }
    if (PE.test(sr_seen_)) {
        regs_[SR] &= ~PE.mask();  // PE: SR read then DR read or write
        sr_seen_ &= ~PE.mask();
    }
    tx_kick();
    update_irq();
}

void Usart::wrote_brr(const reg::Write& w) {
    if (w.value != w.old && (tx_busy() || rx_busy_)) {
        // RM0383 19.6.3: the baud counters take the new value at once;
        // the divisor must not change during communication. The frame in
        // progress keeps its bit time here.
        diag_.warn("usart-brr-busy",
                   fmt::format("{}: BRR changed from 0x{:X} to 0x{:X} during a frame", name_,
                               w.old, w.value));
    }
    brr_warned_ = false;
    tx_kick();
}

void Usart::wrote_cr1(const reg::Write& w) {
    if (((w.old ^ w.value) & kFormatBits) != 0 && (tx_busy() || rx_busy_)) {
        diag_.warn("usart-format-busy",
                   fmt::format("{}: frame format (M, PCE, PS, OVER8) changed during a frame",
                               name_));
    }
    if (w.changed(UE) || w.changed(TE)) {
        tx_enable_changed();
    }
    if (!rx_enabled()) {
        rx_abort();
    }
    tx_kick();
    update_irq();
}

void Usart::wrote_cr2(const reg::Write& w) {
    if (w.changed(STOP) && (tx_busy() || rx_busy_)) {
        diag_.warn("usart-format-busy", fmt::format("{}: STOP bits changed during a frame", name_));
    }
}

void Usart::update_irq() {
    const bool txe = !tdr_full();
    const bool level = (TXEIE.test(cr1()) && txe) || (TCIE.test(cr1()) && TC.test(regs_[SR])) ||
                       (RXNEIE.test(cr1()) && (regs_[SR] & (RXNE | ORE)) != 0) ||
                       (IDLEIE.test(cr1()) && IDLE.test(regs_[SR])) ||
                       (PEIE.test(cr1()) && PE.test(regs_[SR]));
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_level(irq_number_, level);
    }
    tx_dma_.set(DMAT.test(regs_[CR3]) && txe);
    rx_dma_.set(DMAR.test(regs_[CR3]) && RXNE.test(regs_[SR]));
}

void Usart::wrote_cr3(const reg::Write&) {
    update_irq();
}

// -------------------------------------------------------------- transmitter

bool Usart::tx_enabled() const noexcept {
    return UE.test(cr1()) && TE.test(cr1());
}

void Usart::set_tx_out(std::optional<bool> level) {
    tx_out_ = level;
    tx_pins_.drive(level);
}

void Usart::tx_enable_changed() {
    if (tx_enabled()) {
        if (tx_state_ != Tx::Off) {
            return;
        }
        set_tx_out(true);
        const Format f = format();
        if (f.bit == 0) {
            tx_state_ = Tx::Idle;
            return;
        }
        // Setting TE sends an idle frame (a frame of 1s) first.
        tx_state_ = Tx::Preamble;
        tx_changes_.clear();
        tx_next_ = 0;
        tx_end_ = sched_.now() + f.length();
        sched_.cancel(tx_event_);
        tx_event_ = sched_.at(tx_end_, [this] { tx_step(); });
        return;
    }
    if (tx_state_ == Tx::Off) {
        return;
    }
    if (tx_state_ == Tx::Frame) {
        diag_.warn("usart-tx-aborted",
                   fmt::format("{}: {} cleared while a frame was on the line: the word is lost",
                               name_, !UE.test(cr1()) ? "UE" : "TE"));
    }
    sched_.cancel(tx_event_);
    tx_state_ = Tx::Off;
    tx_changes_.clear();
    set_tx_out(std::nullopt);
}

void Usart::tx_kick() {
    if (tx_state_ != Tx::Idle || !tdr_full() || !tx_enabled()) {
        return;
    }
    if (bit_cycles() == 0) {
        if (!brr_warned_) {
            brr_warned_ = true;
            diag_.warn(
                "usart-brr-invalid",
                fmt::format("{}: BRR = 0x{:X} gives no bit rate: nothing is sent", name_, regs_[BRR]));
        }
        return;
    }
    // DR moves to the shift register: TXE sets again.
    set_tdr_full(false);
    tx_start_frame(tdr_);
}

void Usart::tx_start_frame(std::uint16_t word) {
    const Format f = format();
    const Picoseconds t0 = sched_.now();
    std::vector<bool> bits;
    bits.push_back(false);  // start bit
    const unsigned data_bits = f.parity ? f.bits - 1 : f.bits;
    unsigned ones = 0;
    for (unsigned i = 0; i < data_bits; ++i) {
        const bool b = ((word >> i) & 1u) != 0;
        ones += b ? 1u : 0u;
        bits.push_back(b);
    }
    if (f.parity) {
        // Even parity: the parity bit makes the count of 1s even; odd: odd.
        bits.push_back(f.odd ? (ones % 2 == 0) : (ones % 2 == 1));
    }
    bits.push_back(true);  // stop bit(s)

    tx_changes_.clear();
    bool level = true;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] != level) {
            level = bits[k];
            tx_changes_.emplace_back(t0 + k * f.bit, level);
        }
    }
    tx_next_ = 0;
    tx_end_ = t0 + f.length();
    tx_state_ = Tx::Frame;
    tx_step();
}

void Usart::tx_step() {
    const Picoseconds now = sched_.now();
    while (tx_next_ < tx_changes_.size() && tx_changes_[tx_next_].first <= now) {
        set_tx_out(tx_changes_[tx_next_].second);
        ++tx_next_;
    }
    sched_.cancel(tx_event_);
    if (tx_next_ < tx_changes_.size()) {
        tx_event_ = sched_.at(tx_changes_[tx_next_].first, [this] { tx_step(); });
    } else if (now >= tx_end_) {
        tx_frame_end();
    } else {
        tx_event_ = sched_.at(tx_end_, [this] { tx_step(); });
    }
}

void Usart::tx_frame_end() {
    const bool data_frame = tx_state_ == Tx::Frame;
    if (data_frame) {
        ++frames_sent_;
    } else {
        ++idle_frames_sent_;
    }
    tx_state_ = Tx::Idle;
    tx_changes_.clear();
    if (tdr_full()) {
        tx_kick();  // the next word follows at once; TC stays as it is
    } else if (data_frame) {
        regs_[SR] |= TC.mask();
    }
    update_irq();
}

// ----------------------------------------------------------------- receiver

bool Usart::rx_enabled() const noexcept {
    return UE.test(cr1()) && RE.test(cr1());
}

void Usart::rx_line(bool level) {
    if (level == rx_level_) {
        return;
    }
    rx_level_ = level;
    const Picoseconds now = sched_.now();
    if (rx_busy_) {
        rx_.edge(now, level);
        return;
    }
    if (level) {
        return;
    }
    sched_.cancel(idle_event_);  // the line is no longer idle
    if (!rx_enabled()) {
        return;
    }
    rx_fmt_ = format();
    if (rx_fmt_.bit == 0) {
        return;
    }
    rx_busy_ = true;
    // The divider counts whole clocks: sampling points are truncated.
    UartSampler::Timing timing;
    timing.bit_num = rx_fmt_.clocks;
    timing.bit_den = 1;
    timing.tick = rx_fmt_.period;
    timing.oversampling = rx_fmt_.oversampling;
    timing.round = false;
    timing.one_sample = rx_fmt_.onebit;
    rx_.begin(now, timing);
    rx_event_ = sched_.at(rx_.start_check_time(), [this] { rx_validate_start(); });
}

void Usart::rx_validate_start() {
    if (!rx_.start_valid()) {
        // False start: the majority of the start samples was high.
        rx_busy_ = false;
        rx_.clear();
        return;
    }
    const unsigned stop_index = 1 + rx_fmt_.bits;
    Picoseconds done = 0;
    if (rx_fmt_.stop_halves == 1) {
        // Half a stop bit is not sampled: the word is complete a quarter bit in.
        done = rx_.start() + stop_index * rx_fmt_.bit + rx_fmt_.bit / 4;
    } else {
        done = rx_.last_sample_time(stop_index);
    }
    rx_event_ = sched_.at(done, [this] { rx_complete(); });
}

void Usart::rx_complete() {
    // M gives the bits on the wire, parity included; the word in DR keeps
    // the parity bit as its top bit. Only the first stop bit is checked
    // (RM0383 19.3.3), and half a stop bit not at all.
    const unsigned data_bits = rx_fmt_.parity ? rx_fmt_.bits - 1 : rx_fmt_.bits;
    const UartSampler::Frame f =
        rx_.decode(data_bits, rx_fmt_.parity, rx_fmt_.odd, rx_fmt_.stop_halves != 1);
    const std::uint16_t word = f.word;
    const bool noisy = f.noise, parity_error = f.parity_error, framing_error = f.framing_error;
    ++frames_received_;
    framing_errors_ += framing_error ? 1 : 0;
    noise_errors_ += noisy ? 1 : 0;
    parity_errors_ += parity_error ? 1 : 0;
    if (framing_error) {
        diag_.warn("usart-framing-error",
                   fmt::format("{}: word 0x{:02X} received with a framing error (stop bit low)",
                               name_, word));
    }
    if (noisy) {
        diag_.warn("usart-noise",
                   fmt::format("{}: noise on RX in the samples of word 0x{:02X}", name_, word));
    }
    if (parity_error) {
        diag_.warn("usart-parity-error",
                   fmt::format("{}: word 0x{:02X} received with a parity error", name_, word));
    }
    if (RXNE.test(regs_[SR])) {
        // Overrun: DR still holds the previous word; this one is lost.
        regs_[SR] |= ORE.mask();
        ++overruns_;
        diag_.warn("usart-overrun",
                   fmt::format("{}: overrun: word 0x{:02X} arrived while DR still held the "
                               "previous one (RXNE = 1); it is lost",
                               name_, word));
    } else {
        regs_[DR] = word;
        regs_[SR] |= RXNE.mask();
        regs_[SR] |= framing_error ? FE.mask() : 0u;
        regs_[SR] |= noisy ? NF.mask() : 0u;
        regs_[SR] |= parity_error ? PE.mask() : 0u;
    }
    idle_armed_ = true;
    rx_busy_ = false;
    rx_.clear();
    sched_.cancel(idle_event_);
    // Idle line: high for one whole frame after this one.
    idle_event_ = sched_.at(rx_.start() + 2 * rx_fmt_.length(), [this] { rx_idle_check(); });
    update_irq();
}

void Usart::rx_idle_check() {
    if (!rx_busy_ && rx_level_ && idle_armed_ && rx_enabled()) {
        regs_[SR] |= IDLE.mask();
        idle_armed_ = false;
        update_irq();
    }
}

// Drops the frame being received and the pending idle check. RXNE and rdr_ are left alone, so a
// word that was already complete can still be read with the receiver off.
void Usart::rx_abort() {
    sched_.cancel(rx_event_);
    sched_.cancel(idle_event_);
    rx_busy_ = false;
    rx_.clear();
}

}  // namespace tw
