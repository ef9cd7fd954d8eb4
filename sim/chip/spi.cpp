/*
 * Runs the SPI block as a frame-level master. Register accesses land in hooks that change the
 * state, and try_start() turns a waiting word, or a receive-only setting, into one scheduled event
 * at the frame's end. There end_frame() trades the whole word with the bus, fills the receive
 * buffer and tries to start the next frame. Control and status bits live in the register bank, the
 * transmit, receive and shift words in plain members. update() derives TXE, BSY, the interrupt
 * line and the DMA requests from both, so a change to that state must be followed by it.
 */
#include "chip/spi.hpp"

#include <fmt/format.h>

namespace tw {

using namespace spi_reg;

namespace {
// What a frame's format is made of: a change during a frame is warned.
constexpr std::uint32_t kFormatBits = CPHA | CPOL | BR | LSBFIRST | DFF;
}  // namespace

// The DMA names are built from name_ because the name argument has already been moved from, so
// name_ must stay declared before tx_dma_ and rx_dma_.
SpiController::SpiController(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq,
                             int irq_number, Pins pins, SpiBus& bus)
    : Peripheral(diag),
      name_(std::move(name)),
      sched_(sched),
      irq_(irq),
      irq_number_(irq_number),
      pins_(std::move(pins)),
      bus_(bus),
      regs_(*this, diag, kMap, behaviour()),
      tx_dma_(name_ + "_TX"),
      rx_dma_(name_ + "_RX") {
    pins_.miso.listen([this](bool level) { miso_level_ = level; });
    pins_.mosi.listen([this](bool level) { mosi_level_ = level; });
    pins_.nss.listen([this](bool level) {
        nss_level_ = level;
        check_mode_fault();
    });
    reset();
}

SpiController::~SpiController() {
    // The scheduled callback captures this, so it must not outlive the object.
    sched_.cancel(frame_event_);
}

// Cancels the frame first, so that its end cannot land in the cleared state. Pin levels, clock,
// listeners and counters survive a reset. irq_level_ is kept too, so the closing update() can see
// that the line was high and lower it.
void SpiController::reset() {
    sched_.cancel(frame_event_);
    regs_.reset();
    tx_buf_ = 0;
    tx_full_ = false;
    rx_buf_ = 0;
    busy_ = false;
    shift_ = 0;
    last_mosi_ = false;
    dr_read_after_ovr_ = false;
    modf_seen_ = false;
    not_master_warned_ = false;
    pins_warned_ = false;
    drive_pins();
    update();
}

Picoseconds SpiController::sck_period() const noexcept {
    // The divider is 2^(BR + 1): BR = 3 gives 2 << 3 = 16 PCLK periods, so a 10000 ps PCLK makes a
    // 160000 ps bit.
    return (Picoseconds{2} << BR.get(regs_[CR1])) * clk_.period;
}

bool SpiController::master() const noexcept {
    const std::uint32_t cr1 = regs_[CR1];
    return SPE.test(cr1) && MSTR.test(cr1);
}

// The master clocks frames on its own, with MOSI not driven.
bool SpiController::receive_only() const noexcept {
    const std::uint32_t cr1 = regs_[CR1];
    return BIDIMODE.test(cr1) ? !BIDIOE.test(cr1) : RXONLY.test(cr1);
}

// Received frames reach the receive buffer (not in bidirectional output).
bool SpiController::receives() const noexcept {
    const std::uint32_t cr1 = regs_[CR1];
    return !(BIDIMODE.test(cr1) && BIDIOE.test(cr1));
}

bool SpiController::nss_internal_low() const noexcept {
    const std::uint32_t cr1 = regs_[CR1];
    // With SSM = 1 the pin has no say. CR1 = 0x0244 (SSM, SPE, MSTR, SSI = 0) is therefore a mode
    // fault at once, while 0x0344, with SSI set, is not.
    if (SSM.test(cr1)) {
        return !SSI.test(cr1);
    }
    if (SSOE.test(regs_[CR2])) {
        return false;  // the master drives NSS itself
    }
    return !nss_level_;
}

// ---------------------------------------------------------------- registers

const reg::Behaviour<SpiController>& SpiController::behaviour() {
    static constexpr reg::Hook<SpiController> kHooks[] = {
        {.reg = &CR1, .write = &SpiController::wrote_cr1},
        {.reg = &CR2, .write = &SpiController::wrote_cr2},
        {.reg = &SR, .read = &SpiController::read_sr, .write = &SpiController::wrote_sr},
        {.reg = &DR, .read = &SpiController::read_dr, .write = &SpiController::wrote_dr},
    };
    static constexpr reg::Behaviour<SpiController> kBehaviour{kHooks};
    return kBehaviour;
}

// The second half of OVR's clear sequence (a DR read, then an SR read);
// the first half of MODF's (an SR access with MODF set, then a CR1 write).
std::uint32_t SpiController::read_sr(std::uint32_t stored, unsigned) {
    // The read that clears OVR still returns it set, since stored was taken before the clear; the
    // next read shows it gone.
    if (OVR.test(stored) && dr_read_after_ovr_) {
        regs_[SR] &= ~OVR.mask();
        dr_read_after_ovr_ = false;
        update();
    }
    modf_seen_ = modf_seen_ || MODF.test(stored);
    return stored;
}

std::uint32_t SpiController::read_dr(std::uint32_t, unsigned) {
    const std::uint32_t v = rx_buf_;
    regs_[SR] &= ~RXNE.mask();
    // Assigned, not accumulated: a DR read with OVR clear disarms the sequence. If 0x22 arrives
    // while 0x11 is unread, this read gives 0x11 and arms the clear, and the next SR read
    // completes it.
    dr_read_after_ovr_ = OVR.test(regs_[SR]);
    update();
    return v;
}

void SpiController::wrote_sr(const reg::Write&) {
    modf_seen_ = modf_seen_ || MODF.test(regs_[SR]);
    // A write can clear CRCERR, which is one of the ERRIE interrupt sources.
    update();
}

void SpiController::wrote_cr1(const reg::Write& w) {
    // Comes before check_mode_fault() below, so if NSS is still low and the write sets SPE and
    // MSTR again, MODF is set anew.
    if (modf_seen_ && MODF.test(regs_[SR])) {
        regs_[SR] &= ~MODF.mask();  // SR access with MODF set, then a CR1 write
    }
    modf_seen_ = false;
    if (BIDIMODE.test(w.value) && !BIDIOE.test(w.value) && RXONLY.test(w.value)) {
        diag_.warn("spi-config", fmt::format("{}: RXONLY set in bidirectional mode (BIDIMODE = "
                                             "1): the manual asks for it clear; BIDIOE decides",
                                             name_));
    }
    // The frame runs on the copy taken in start_frame(). Going from 0x0344 to 0x034C flips bit 3,
    // part of BR, and so warns; the new rate applies from the next frame.
    if (busy_ && ((w.old ^ w.value) & kFormatBits) != 0) {
        diag_.warn("spi-config-busy",
                   fmt::format("{}: CPHA, CPOL, BR, LSBFIRST or DFF changed during a frame: the "
                               "frame keeps its format",
                               name_));
    }
    if (SPE.test(w.value) && !MSTR.test(w.value)) {
        regs_.not_modelled(kSlave);
    }
    if (busy_ && (!SPE.test(w.value) || !MSTR.test(w.value))) {
        // receive_only() sees the new CR1 here. The frame's event stays scheduled, and the
        // try_start() in end_frame() then finds master() false and starts nothing more.
        if (receive_only() && SPE.test(w.old) && MSTR.test(w.value)) {
            // Receive-only: clearing SPE ends the clock after this frame.
        } else {
            diag_.warn("spi-disabled-busy",
                       fmt::format("{}: {} cleared during a frame (BSY = 1): the frame is cut",
                                   name_, !SPE.test(w.value) ? "SPE" : "MSTR"));
            cut_frame();
        }
    }
    // The fault check goes first: a fault clears SPE and MSTR, so the two calls after it release
    // the pins and start no frame.
    check_mode_fault();
    drive_pins();
    try_start();
    update();
}

void SpiController::wrote_cr2(const reg::Write&) {
    // Clearing SSOE hands the internal NSS back to the pin, which may already be low.
    check_mode_fault();
    drive_pins();
    update();
}

void SpiController::wrote_dr(const reg::Write& w) {
    regs_[DR] = w.old;  // reads give the receive buffer
    const std::uint32_t cr1 = regs_[CR1];
    const std::uint16_t mask = DFF.test(cr1) ? 0xFFFFu : 0x00FFu;
    // Bits outside the written lanes come from the old buffer: 0xAB written to the low byte over
    // 0x1234 gives 0x12AB with DFF = 1, and 0xAB with DFF = 0.
    const auto v = static_cast<std::uint16_t>(((tx_buf_ & ~w.lanes) | w.written) & mask);
    if (SPE.test(cr1) && !MSTR.test(cr1) && !not_master_warned_) {
        not_master_warned_ = true;
        diag_.warn("spi-not-master",
                   fmt::format("{}: DR written with SPE = 1 and MSTR = 0: as a slave the block "
                               "waits for a master's clock, and nothing on the board is one "
                               "(MSTR forgotten?); the word waits in the buffer",
                               name_));
    }
    if (tx_full_) {
        diag_.warn("spi-tx-overwrite",
                   fmt::format("{}: DR written while TXE = 0: word 0x{:X} replaced by 0x{:X}",
                               name_, tx_buf_, v));
    }
    tx_buf_ = v;
    tx_full_ = true;
    // Runs before update(), so on an idle transmitting master the word has already left the buffer
    // and TXE never drops.
    try_start();
    update();
}

// ---------------------------------------------------------------- frames

void SpiController::check_mode_fault() {
    if (MSTR.test(regs_[CR1]) && SPE.test(regs_[CR1]) && nss_internal_low()) {
        mode_fault();
    }
}

// RM0383 20.4.8: MODF sets, SPE and MSTR clear (the pins let go).
void SpiController::mode_fault() {
    diag_.warn("spi-mode-fault",
               fmt::format("{}: mode fault: NSS low with the block a master ({}): MODF set, SPE "
                           "and MSTR cleared",
                           name_,
                           SSM.test(regs_[CR1]) ? "SSM = 1 and SSI = 0" : "the NSS pin pulled low"));
    if (busy_) {
        cut_frame();
    }
    // These assignments go straight to the stored registers, so wrote_cr1() is not entered again.
    // With SPE and MSTR clear, an NSS that stays low raises no second fault.
    regs_[SR] |= MODF.mask();
    regs_[CR1] &= ~(SPE.mask() | MSTR.mask());
    drive_pins();
    update();
}

void SpiController::try_start() {
    // A zero period would make a receive-only frame end and restart at the same instant without
    // end.
    if (busy_ || !master() || sck_period() == 0) {
        return;
    }
    if (receive_only()) {
        start_frame(false);
    } else if (tx_full_) {
        start_frame(true);
    }
}

// Copies the format from CR1, so later writes cannot alter the frame under way. Without
// from_buffer, shift_ keeps its old word and shift_driven_ marks it as not on the wire.
void SpiController::start_frame(bool from_buffer) {
    const std::uint32_t cr1 = regs_[CR1];
    frame_.bits = DFF.test(cr1) ? 16u : 8u;
    frame_.mode = (CPOL.test(cr1) ? 2u : 0u) | (CPHA.test(cr1) ? 1u : 0u);
    frame_.lsb_first = LSBFIRST.test(cr1);
    frame_.bit = sck_period();
    shift_driven_ = from_buffer;
    if (from_buffer) {
        shift_ = tx_buf_;
        tx_full_ = false;  // the word moved to the shift register: TXE
    }
    busy_ = true;
    frame_start_ = sched_.now();
    sched_.cancel(frame_event_);
    // One event covers the whole frame: 8 bits of 160000 ps end 1280000 ps after the start.
    frame_event_ = sched_.at(frame_start_ + frame_.bits * frame_.bit, [this] {
        frame_event_ = {};
        end_frame();
    });
    update();
}

// The last bit is sampled: the parts exchange the frame, the received word
// goes to the receive buffer.
void SpiController::end_frame() {
    SpiFrame f;
    f.mosi = shift_;
    f.mosi_driven = shift_driven_;
    f.bits = frame_.bits;
    f.lsb_first = frame_.lsb_first;
    f.mode = frame_.mode;
    f.sck_hz = frame_.bit == 0 ? 0.0 : 1e12 / static_cast<double>(frame_.bit);
    f.mosi_idle = mosi_level_;
    f.miso_idle = miso_level_;
    const std::uint32_t ones = frame_.bits == 16 ? 0xFFFFu : 0xFFu;
    std::uint32_t rx = 0;
    if (pins_.sck.routed()) {
        // MOSI not on a pin: the parts shift in the line's own level.
        f.mosi_driven = f.mosi_driven && pins_.mosi.routed();
        rx = bus_.transfer(f);
    } else {
        if (!pins_warned_) {
            pins_warned_ = true;
            diag_.warn("spi-pins-not-routed",
                       fmt::format("{}: a frame with {}_SCK on no pin (MODER = AF and AFR "
                                   "selecting it): nothing on the bus sees it",
                                   name_, name_));
        }
        // With no clock out, the word is the steady MISO level repeated: 0xFF for 8 bits when
        // high, 0 when low.
        rx = miso_level_ ? ones : 0u;
    }
    if (!pins_.miso.routed()) {
        rx = 0;  // an input on no pin reads low
    }
    const std::uint32_t cr1 = regs_[CR1];
    if (BIDIMODE.test(cr1)) {
        // One data line (MOSI): nothing on the bus drives it back.
        rx = f.mosi_idle ? ones : 0u;
    }
    ++frames_;
    if (shift_driven_) {
        // The bit sent last is the top one when LSB goes first: 0x80 in 8 bits leaves MOSI high
        // that way, but low with MSB first.
        const unsigned last = frame_.lsb_first ? frame_.bits - 1 : 0;
        last_mosi_ = ((shift_ >> last) & 1u) != 0;
    }
    // Built before try_start(), which may overwrite shift_, frame_ and frame_start_ with the next
    // frame.
    const SpiWireFrame wf{frame_start_, frame_.bit, frame_.bits, frame_.mode,
                          frame_.lsb_first, shift_,  rx,          shift_driven_};
    if (receives()) {
        if (RXNE.test(regs_[SR])) {
            // 20.4.8: the new word is lost; the buffer keeps the unread one.
            regs_[SR] |= OVR.mask();
            ++overruns_;
            diag_.warn("spi-overrun",
                       fmt::format("{}: overrun: word 0x{:X} received while RXNE = 1; it is lost",
                                   name_, rx));
        } else {
            rx_buf_ = static_cast<std::uint16_t>(rx);
            regs_[SR] |= RXNE.mask();
        }
    }
    // Must be cleared before try_start(), which refuses while busy. SR is not refreshed in
    // between, so BSY stays set across back-to-back frames.
    busy_ = false;
    drive_pins();
    for (auto& l : wire_listeners_) {
        l(wf);
    }
    try_start();
    update();
}

// Drops the word in the shift register without counting or reporting the frame; a word waiting in
// tx_buf_ stays. The caller must run update() afterwards to refresh BSY.
void SpiController::cut_frame() {
    sched_.cancel(frame_event_);
    busy_ = false;
}

void SpiController::drive_pins() {
    const std::uint32_t cr1 = regs_[CR1];
    const bool on = master();
    pins_.sck.drive(on ? std::optional<bool>(CPOL.test(cr1)) : std::nullopt);
    // Repeats the test in receive_only(); the two must agree, or MOSI would be driven during
    // frames marked as undriven.
    const bool mosi_out = on && !(BIDIMODE.test(cr1) ? !BIDIOE.test(cr1) : RXONLY.test(cr1));
    pins_.mosi.drive(mosi_out ? std::optional<bool>(last_mosi_) : std::nullopt);
    const bool nss_out = on && !SSM.test(cr1) && SSOE.test(regs_[CR2]);
    pins_.nss.drive(nss_out ? std::optional<bool>(false) : std::nullopt);
}

void SpiController::update() {
    // A reference into the bank, so the interrupt and DMA tests below see the TXE just computed.
    std::uint32_t& sr = regs_[SR];
    sr = TXE.with(sr, tx_full_ ? 0u : 1u);
    // A word waiting on an enabled master counts as busy even before its frame starts; with SPE =
    // 0 it does not.
    sr = BSY.with(sr, busy_ || (tx_full_ && master()) ? 1u : 0u);
    const std::uint32_t cr2 = regs_[CR2];
    const bool level = (TXEIE.test(cr2) && TXE.test(sr)) || (RXNEIE.test(cr2) && RXNE.test(sr)) ||
                       (ERRIE.test(cr2) && (sr & (OVR | MODF | CRCERR)) != 0);
    // The sink is told of changes only, so irq_level_ must always match the last level sent.
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_level(irq_number_, level);
    }
    tx_dma_.set(TXDMAEN.test(cr2) && TXE.test(sr));
    rx_dma_.set(RXDMAEN.test(cr2) && RXNE.test(sr));
}

}  // namespace tw
