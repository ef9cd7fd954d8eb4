/*
 * Simulates a USART on scheduler events rather than a per-clock tick. A word written to DR waits
 * in tdr_, moves to the shift stage once the transmitter is idle, and becomes a list of level
 * changes that tx_step() plays out on the pins. On the receive side a falling edge opens a frame,
 * a sampler collects the edges, and the word is decoded in one go near the stop bit. Register
 * accesses, frame ends and received words change the same status bits, so those paths finish with
 * update_irq(). Each frame takes its format when it starts, so later register writes affect the
 * next one.
 */
#include "usart.hpp"

#include <fmt/format.h>

#include <bit>

namespace tw {

using namespace usart_bit;

namespace {
// Flags that software clears by reading SR and then DR. IDLE is no error but shares the sequence,
// so it belongs in the mask.
constexpr std::uint32_t kErrorFlags = PE | FE | NF | ORE | IDLE;
// A change of one of these alters the bit time, the length or the meaning of a frame, hence the
// warning when it happens with a frame under way.
constexpr std::uint32_t kFormatBits = M | PCE | PS | OVER8;
}  // namespace

// The state is brought to its reset values before the RX listener is registered, so an edge
// delivered through it finds an initialised receiver. The listener and the scheduled events
// capture this, which ties them to the object's address.
Usart::Usart(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
             SignalPins tx, SignalPins rx, std::uint32_t fck_hz)
    : Peripheral(diag),
      name_(std::move(name)),
      sched_(sched),
      irq_(irq),
      irq_number_(irq_number),
      tx_pins_(std::move(tx)),
      rx_pins_(std::move(rx)),
      clk_(ClockRate::of(fck_hz)) {
    reset();
    rx_pins_.listen([this](bool level) { rx_line(level); });
}

// Pending events hold a pointer to this object and must not fire after it is gone.
Usart::~Usart() {
    sched_.cancel(tx_event_);
    sched_.cancel(rx_event_);
    sched_.cancel(idle_event_);
}

// Returns registers and both state machines to their start values. The frame and error counters
// are kept, and so is rx_level_, because the level on the pin does not depend on the peripheral's
// reset.
void Usart::reset() {
    sched_.cancel(tx_event_);
    sched_.cancel(rx_event_);
    sched_.cancel(idle_event_);
    // TXE comes from the empty data register: SR reads 0x00C0.
    sr_ = usart_reg::SR.reset & ~TXE.mask();
    brr_ = usart_reg::BRR.reset;
    cr1_ = usart_reg::CR1.reset;
    cr2_ = usart_reg::CR2.reset;
    cr3_ = usart_reg::CR3.reset;
    gtpr_ = usart_reg::GTPR.reset;
    tdr_ = rdr_ = 0;
    tdr_full_ = false;
    sr_seen_ = 0;
    tc_seen_ = false;
    tx_state_ = Tx::Off;
    tx_changes_.clear();
    tx_next_ = 0;
    brr_warned_ = false;
    rx_busy_ = false;
    rx_.clear();
    idle_armed_ = false;
    // The TX pin is released, not driven high: with the transmitter off nothing drives the line.
    set_tx_out(std::nullopt);
    // irq_level_ still holds the level from before the reset, so this call is what lowers a line
    // that was high.
    update_irq();
}

// Length of one bit in peripheral clocks, 0 when BRR gives no rate; callers must test for that.
// BRR = 0x8B gives 139 clocks with OVER8 = 0 (about 115108 baud at 16 MHz), and 8 * 8 + 3 = 67
// clocks with OVER8 = 1.
Cycles Usart::bit_cycles() const noexcept {
    if (!OVER8.test(cr1_)) {
        return BRR_DIV.get(brr_);
    }
    // 8x oversampling: DIV_Fraction[3] is not used (must be kept clear).
    return static_cast<Cycles>(DIV_Mantissa.get(brr_)) * 8u + (DIV_Fraction.get(brr_) & 7u);
}

double Usart::baud() const noexcept {
    const Cycles b = bit_cycles();
    return b == 0 ? 0.0 : static_cast<double>(clk_.hz) / static_cast<double>(b);
}

// Snapshot of the frame settings. clocks is the bit time in peripheral clocks, bit the same in
// scheduler time. bits includes the parity bit but neither start nor stop, and stop_halves counts
// half bits so that 0.5 and 1.5 stop bits stay integers.
Usart::Format Usart::format() const noexcept {
    Format f;
    f.clocks = bit_cycles();
    f.period = clk_.period;
    f.bit = f.clocks * f.period;
    f.bits = (cr1_ & M) != 0 ? 9 : 8;
    f.parity = (cr1_ & PCE) != 0;
    f.odd = (cr1_ & PS) != 0;
    switch (STOP.get(cr2_)) {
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
    f.oversampling = (cr1_ & OVER8) != 0 ? 8 : 16;
    f.onebit = (cr3_ & ONEBIT) != 0;
    return f;
}

// ---------------------------------------------------------------- registers

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case usart_reg::SR.offset:
            // TXE is worked out from tdr_full_ here, so it cannot disagree with the data register.
            v = sr_ | (tdr_full_ ? 0u : TXE);
            // First half of the clearing sequences: remember what this read saw.
            sr_seen_ = v & kErrorFlags;
            // Overwritten by each SR read: a later read that finds TC clear also withdraws the
            // permission to clear it by a DR write.
            tc_seen_ = (v & TC) != 0;
            break;
        case usart_reg::DR.offset:
            v = rdr_ & ((cr1_ & M) != 0 ? 0x1FFu : 0xFFu);
            sr_ &= ~RXNE;
            // Only flags the last SR read returned are cleared. If ORE sets between the SR read
            // and this DR read, it survives and the next SR read reports it.
            sr_ &= ~sr_seen_;  // second half: SR read then DR read
            sr_seen_ = 0;
            update_irq();
            break;
        case usart_reg::BRR.offset:
            v = brr_;
            break;
        case usart_reg::CR1.offset:
            v = cr1_;
            break;
        case usart_reg::CR2.offset:
            v = cr2_;
            break;
        case usart_reg::CR3.offset:
            v = cr3_;
            break;
        case usart_reg::GTPR.offset:
            v = gtpr_;
            break;
        default:
            return unmodelled(offset, false);
    }
    // The cases above work on the whole register; the bytes asked for are picked out here.
    return lane(v, offset, size);
}

void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case usart_reg::SR.offset: {
            // TC, RXNE, LBD and CTS are rc_w0: a 0 clears, a 1 leaves the bit.
            // The other flags are read-only.
            const std::uint32_t v = merge(sr_ | (tdr_full_ ? 0u : TXE.mask()), offset, size, value);
            // The merged value starts from the current flags, so in a byte or halfword write the
            // untouched lanes carry a 1 for each set flag and clear nothing. Writing 0xFFFFFFDF
            // clears RXNE (bit 5) alone.
            sr_ = reg::apply_write(usart_reg::SR.fields, sr_, v);
            update_irq();
            break;
        }
        case usart_reg::DR.offset: {
            const std::uint32_t v =
                merge(tdr_, offset, size, value) & reg::implemented(usart_reg::DR.fields);
            // The word is stored in spite of the warning: it stays in tdr_ and goes out once UE
            // and TE are set and the idle frame has ended.
            if ((cr1_ & UE) == 0 || (cr1_ & TE) == 0) {
                diag_.warn("usart-disabled",
                           fmt::format("{}: DR written with {}: the word waits, nothing is sent",
                                       name_, (cr1_ & UE) == 0 ? "UE = 0" : "TE = 0"));
            }
            if (tdr_full_) {
                ++tx_overwrites_;
                diag_.warn(
                    "usart-tx-overwrite",
                    fmt::format("{}: DR written while TXE = 0: word 0x{:02X} replaced by 0x{:02X}",
                                name_, tdr_, v));
            }
            tdr_ = static_cast<std::uint16_t>(v);
            tdr_full_ = true;
            // Without a preceding SR read that saw TC = 1, the flag stays set through this write.
            if (tc_seen_) {
                sr_ &= ~TC;  // SR read then DR write
                tc_seen_ = false;
            }
            if ((sr_seen_ & PE) != 0) {
                sr_ &= ~PE;  // PE: SR read then DR read or write
                sr_seen_ &= ~PE;
            }
            // An idle transmitter takes the word at once and TXE is set again before update_irq()
            // looks at it, so the interrupt line does not dip. During a frame or the idle frame
            // the word stays in tdr_ and TXE stays 0.
            tx_kick();
            update_irq();
            break;
        }
        case usart_reg::BRR.offset: {
            const std::uint32_t v =
                merge(brr_, offset, size, value) & reg::implemented(usart_reg::BRR.fields);
            if (v != brr_ && (tx_busy() || rx_busy_)) {
                // RM0383 19.6.3: the baud counters take the new value at once;
                // the divisor must not change during communication. The frame in
                // progress keeps its bit time here.
                diag_.warn("usart-brr-busy",
                           fmt::format("{}: BRR changed from 0x{:X} to 0x{:X} during a frame",
                                       name_, brr_, v));
            }
            brr_ = v;
            // A new divisor earns a new warning if it is also unusable.
            brr_warned_ = false;
            // A word held back because BRR gave no bit rate can start now.
            tx_kick();
            break;
        }
        case usart_reg::CR1.offset: {
            const std::uint32_t old = cr1_;
            cr1_ = merge(cr1_, offset, size, value) & reg::implemented(usart_reg::CR1.fields);
            if (((old ^ cr1_) & kFormatBits) != 0 && (tx_busy() || rx_busy_)) {
                diag_.warn(
                    "usart-format-busy",
                    fmt::format("{}: frame format (M, PCE, PS, OVER8) changed during a frame",
                                name_));
            }
            // This must come before tx_kick() below: enabling enters the preamble, so a word
            // already in tdr_ waits behind the idle frame instead of starting at once.
            if (((old ^ cr1_) & (UE | TE)) != 0) {
                tx_enable_changed();
            }
            if (!rx_enabled()) {
                rx_abort();
            }
            check_unmodelled(old, cr2_, cr3_);
            tx_kick();
            update_irq();
            break;
        }
        case usart_reg::CR2.offset: {
            const std::uint32_t old = cr2_;
            cr2_ = merge(cr2_, offset, size, value) & reg::implemented(usart_reg::CR2.fields);
            if (((old ^ cr2_) & STOP) != 0 && (tx_busy() || rx_busy_)) {
                diag_.warn("usart-format-busy",
                           fmt::format("{}: STOP bits changed during a frame", name_));
            }
            check_unmodelled(cr1_, old, cr3_);
            break;
        }
        case usart_reg::CR3.offset: {
            const std::uint32_t old = cr3_;
            cr3_ = merge(cr3_, offset, size, value) & reg::implemented(usart_reg::CR3.fields);
            check_unmodelled(cr1_, cr2_, old);
            break;
        }
        case usart_reg::GTPR.offset:
            gtpr_ = merge(gtpr_, offset, size, value) & reg::implemented(usart_reg::GTPR.fields);
            break;
        default:
            unmodelled(offset, true);
            return;
    }
}

// Warns when a bit goes from 0 to 1, not on each write that keeps it set. The caller passes the
// old value of the register it wrote and the present values of the other two, which then compare
// equal and stay silent.
void Usart::check_unmodelled(std::uint32_t old1, std::uint32_t old2, std::uint32_t old3) {
    struct Feature {
        const std::uint32_t* reg;
        std::uint32_t bit;
        const char* what;
    };
    // Registers are told apart by address, so the table entries must point at the members
    // themselves, not at copies.
    const auto old_of = [&](const std::uint32_t* reg) {
        return reg == &cr1_ ? old1 : reg == &cr2_ ? old2 : old3;
    };
    const Feature features[] = {
        {&cr1_, SBK, "send break (CR1.SBK)"},
        {&cr1_, RWU, "mute mode (CR1.RWU)"},
        {&cr2_, LINEN, "LIN mode (CR2.LINEN)"},
        {&cr2_, CLKEN, "synchronous clock (CR2.CLKEN)"},
        {&cr3_, IREN, "IrDA (CR3.IREN)"},
        {&cr3_, HDSEL, "half-duplex (CR3.HDSEL)"},
        {&cr3_, SCEN, "smartcard (CR3.SCEN)"},
        {&cr3_, DMAR, "DMA receive (CR3.DMAR)"},
        {&cr3_, DMAT, "DMA transmit (CR3.DMAT)"},
        {&cr3_, RTSE, "RTS flow control (CR3.RTSE)"},
        {&cr3_, CTSE, "CTS flow control (CR3.CTSE)"},
    };
    for (const auto& f : features) {
        if ((*f.reg & f.bit) != 0 && (old_of(f.reg) & f.bit) == 0) {
            diag_.warn("usart-unmodelled",
                       fmt::format("{}: {} is set but not modelled", name_, f.what));
        }
    }
}

// Recomputes the interrupt level from flags and enables and tells the sink only about changes. It
// has to run after whatever alters sr_, tdr_full_ or an enable bit. FE and NF have no term of
// their own: they are set together with RXNE, which RXNEIE covers.
void Usart::update_irq() {
    const bool txe = !tdr_full_;
    const bool level = ((cr1_ & TXEIE) != 0 && txe) || ((cr1_ & TCIE) != 0 && (sr_ & TC) != 0) ||
                       ((cr1_ & RXNEIE) != 0 && (sr_ & (RXNE | ORE)) != 0) ||
                       ((cr1_ & IDLEIE) != 0 && (sr_ & IDLE) != 0) ||
                       ((cr1_ & PEIE) != 0 && (sr_ & PE) != 0);
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_level(irq_number_, level);
    }
}

// -------------------------------------------------------------- transmitter

bool Usart::tx_enabled() const noexcept {
    return (cr1_ & UE) != 0 && (cr1_ & TE) != 0;
}

void Usart::set_tx_out(std::optional<bool> level) {
    tx_out_ = level;
    tx_pins_.drive(level);
}

// Called after UE or TE changed. Switching on drives the line high and sends the idle frame;
// switching off drops the frame in progress and releases the pin. A word still waiting in tdr_
// survives switching off and is sent after the next enable.
void Usart::tx_enable_changed() {
    if (tx_enabled()) {
        if (tx_state_ != Tx::Off) {
            return;
        }
        set_tx_out(true);
        const Format f = format();
        // With no bit rate an idle frame has no length, so it is skipped; a later BRR write starts
        // a waiting word through tx_kick().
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
                               name_, (cr1_ & UE) == 0 ? "UE" : "TE"));
    }
    sched_.cancel(tx_event_);
    tx_state_ = Tx::Off;
    tx_changes_.clear();
    set_tx_out(std::nullopt);
}

// Starts the waiting word if the transmitter is idle, and otherwise does nothing, so it can be
// called after any change that might unblock transmission.
void Usart::tx_kick() {
    if (tx_state_ != Tx::Idle || !tdr_full_ || !tx_enabled()) {
        return;
    }
    if (bit_cycles() == 0) {
        if (!brr_warned_) {
            brr_warned_ = true;
            diag_.warn(
                "usart-brr-invalid",
                fmt::format("{}: BRR = 0x{:X} gives no bit rate: nothing is sent", name_, brr_));
        }
        return;
    }
    // DR moves to the shift register: TXE sets again.
    tdr_full_ = false;
    tx_start_frame(tdr_);
}

// Lays out the whole frame in advance, least significant bit first. Word 0x41 with 8 data bits and
// no parity gives 0 1000 0010 1 on the line, stored as six changes at bits 0, 1, 2, 7, 8 and 9
// rather than ten levels.
void Usart::tx_start_frame(std::uint16_t word) {
    const Format f = format();
    const Cycles t0 = sched_.now();
    std::vector<bool> bits;
    bits.push_back(false);  // start bit
    // Parity takes the last of the M-selected bits: with 8 bits and PCE = 1, seven data bits are
    // sent and bit 7 of the word is dropped.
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
    // The line is high before a frame, so the start bit is a change at t0 and the tx_step() call
    // below puts it out in the same cycle.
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

// Applies the changes that are due, then schedules the next one. After the last change it waits
// until tx_end_, which covers the stop bits. The preamble has an empty change list and so goes
// straight to that wait.
void Usart::tx_step() {
    const Cycles now = sched_.now();
    while (tx_next_ < tx_changes_.size() && tx_changes_[tx_next_].first <= now) {
        set_tx_out(tx_changes_[tx_next_].second);
        ++tx_next_;
    }
    sched_.cancel(tx_event_);
    if (tx_next_ < tx_changes_.size()) {
        tx_event_ = sched_.at(tx_changes_[tx_next_].first, [this] { tx_step(); });
    } else if (now >= tx_end_) {
        // Nothing may follow this call here: it can start the next frame, which schedules
        // tx_event_ anew.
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
    // Must precede tx_kick(), which refuses to start a word in any other state.
    tx_state_ = Tx::Idle;
    tx_changes_.clear();
    if (tdr_full_) {
        tx_kick();  // the next word follows at once; TC stays as it is
    } else if (data_frame) {
        // TC marks the end of a data frame with no successor waiting; the idle frame after
        // enabling does not set it.
        sr_ |= TC;
    }
    update_irq();
}

// ----------------------------------------------------------------- receiver

bool Usart::rx_enabled() const noexcept {
    return (cr1_ & UE) != 0 && (cr1_ & RE) != 0;
}

void Usart::rx_line(bool level) {
    if (level == rx_level_) {
        return;
    }
    // Tracked even with the receiver off, so that enabling it in the middle of a low phase does
    // not take that level for a new start bit.
    rx_level_ = level;
    const Cycles now = sched_.now();
    if (rx_busy_) {
        // Inside a frame edges are just recorded; what they mean is decided by the sampler at the
        // check times.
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
    // Kept for the whole frame, so that decoding and the completion time use the settings the
    // frame began with.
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
    // Bit 0 is the start bit, so the first stop bit has index 9 for 8 bits on the wire and 10 for
    // 9.
    const unsigned stop_index = 1 + rx_fmt_.bits;
    Cycles done = 0;
    if (rx_fmt_.stop_halves == 1) {
        // Half a stop bit is not sampled: the word is complete a quarter bit in.
        done = rx_.start() + stop_index * rx_fmt_.bit + rx_fmt_.bit / 4;
    } else {
        // The word completes with the last stop bit sample, before the stop bit has ended. The
        // receiver is thus free again when the start edge of a frame that follows without a gap
        // arrives.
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
    // The error flags describe the word in DR, so those of a lost word are not put into SR; the
    // counters and warnings above do include it.
    if ((sr_ & RXNE) != 0) {
        // Overrun: DR still holds the previous word; this one is lost.
        sr_ |= ORE;
        ++overruns_;
        diag_.warn("usart-overrun",
                   fmt::format("{}: overrun: word 0x{:02X} arrived while DR still held the "
                               "previous one (RXNE = 1); it is lost",
                               name_, word));
    } else {
        rdr_ = word;
        sr_ |= RXNE;
        sr_ |= framing_error ? FE.mask() : 0u;
        sr_ |= noisy ? NF.mask() : 0u;
        sr_ |= parity_error ? PE.mask() : 0u;
    }
    // Each received word allows one IDLE flag; a line that stays quiet afterwards does not set it
    // again.
    idle_armed_ = true;
    rx_busy_ = false;
    rx_.clear();
    sched_.cancel(idle_event_);
    // Idle line: high for one whole frame after this one.
    idle_event_ = sched_.at(rx_.start() + 2 * rx_fmt_.length(), [this] { rx_idle_check(); });
    update_irq();
}

void Usart::rx_idle_check() {
    // A falling edge cancels this event, but a line that has stayed low since a framing error
    // produces none, so the level is tested as well.
    if (!rx_busy_ && rx_level_ && idle_armed_ && rx_enabled()) {
        sr_ |= IDLE;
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
