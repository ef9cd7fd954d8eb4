/*
 * Models a DMA controller with eight streams as a chain of scheduled events. Register writes
 * arrive through hooks; setting EN makes start() decode the registers into a Stream, the working
 * copy that the transfers use. kick() schedules one event if a stream has something to do, and
 * service() then runs a single transaction between the stream's FIFO and either the peripheral or
 * the memory side, checks for the end of the block and kicks again. Request lines wake the same
 * loop through request_changed(). The streams share one port, so busy_until_ puts their
 * transactions one after the other.
 */
#include "chip/dma.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw {

using namespace dma_reg;

namespace {
// SxCR bits that may change while the stream is enabled: the interrupt
// enables and EN (9.5.5); everything else is protected.
constexpr std::uint32_t kCrLive = EN | DMEIE | TEIE | HTIE | TCIE;
// FEIE is the one part of SxFCR that a running stream lets software change.
constexpr std::uint32_t kFcrLive = FEIE.mask();

// Valid for offsets from kStreamBase on, which holds for the hooks of the per-stream registers
// that call it.
unsigned stream_of(std::uint32_t offset) noexcept {
    return (offset - kStreamBase) / kStride;
}
// Gives the word index inside a stream's block, the same numbering as kSCR, kSFCR and the second
// argument of stream_reg().
unsigned which_of(std::uint32_t offset) noexcept {
    return ((offset - kStreamBase) % kStride) / 4u;
}
}  // namespace

DmaController::DmaController(std::string name, bool memory_to_memory, std::array<int, 8> irqs,
                             Diagnostics& diag, Scheduler& sched, IrqSink& irq_sink,
                             BusMaster& port, Channels channels, ChannelNames names)
    : Peripheral(diag),
      name_(std::move(name)),
      m2m_(memory_to_memory),
      irqs_(irqs),
      sched_(sched),
      irq_sink_(irq_sink),
      port_(port),
      channels_(std::move(channels)),
      names_(std::move(names)),
      regs_(*this, diag, kMap, behaviour()) {
    // Each request line that can reach a stream reports its changes here, whichever channel is
    // selected. The callback holds this, so a request may notify only while the controller lives.
    for (const auto& stream : channels_) {
        for (const auto& entry : stream) {
            for (DmaRequest* r : entry) {
                r->listen([this] { request_changed(); });
            }
        }
    }
    reset();
}

DmaController::~DmaController() {
    // The scheduled callback holds this and must not run once the object is gone.
    sched_.cancel(event_);
}

// The pending event goes first, so that no transaction runs on cleared streams. The interrupt
// lines and the memory-writer notice are worked out again from the cleared state, so listeners
// hear of a change only where there is one.
void DmaController::reset() {
    sched_.cancel(event_);
    regs_.reset();
    for (auto& st : streams_) {
        st = Stream{};
    }
    for (unsigned s = 0; s < kStreams; ++s) {
        update_irq(s);
    }
    busy_until_ = 0;
    note_memory_writer();
}

// ---------------------------------------------------------------- registers

const reg::Behaviour<DmaController>& DmaController::behaviour() {
    using H = reg::Hook<DmaController>;
    // The table is built at compile time: two entries for the flag-clear registers, then
    // kPerStream entries for each stream. Register k of stream s sits at 2 + s * kPerStream + k.
    static constexpr auto kHooks = [] {
        std::array<H, 2 + kStreams * kPerStream> h{};
        h[0] = H{.reg = &LIFCR, .write = &DmaController::wrote_ifcr};
        h[1] = H{.reg = &HIFCR, .write = &DmaController::wrote_ifcr};
        for (unsigned s = 0; s < kStreams; ++s) {
            for (unsigned k = 0; k < kPerStream; ++k) {
                H& x = h[2 + s * kPerStream + k];
                x.reg = &stream_reg(s, k);
                switch (k) {
                    case kSCR:
                        x.write = &DmaController::wrote_cr;
                        break;
                    case kSM0AR:
                        x.write = &DmaController::wrote_m0ar;
                        break;
                    case kSM1AR:
                        x.write = &DmaController::wrote_m1ar;
                        break;
                    // The remaining stream registers, NDTR, PAR and FCR, share one hook that
                    // restores what a running stream protects.
                    default:
                        x.write = &DmaController::wrote_protected;
                        break;
                }
            }
        }
        return h;
    }();
    static constexpr reg::Behaviour<DmaController> kBehaviour{kHooks};
    return kBehaviour;
}

// Streams 0 to 3 have their flags in LISR, 4 to 7 in HISR; flag_shift() gives the place within the
// register.
std::uint32_t& DmaController::isr_of(unsigned s) noexcept {
    return regs_[s < 4 ? LISR : HISR];
}

// Shifts the stream's flags down to bit 0, so callers can test kTcif and the others without
// knowing the stream.
std::uint32_t DmaController::flags(unsigned s) const noexcept {
    return (regs_[s < 4 ? LISR : HISR] >> flag_shift(s)) & kFlags;
}

// Flags only accumulate here; they go away through wrote_ifcr() or a reset. Updating the interrupt
// in the same step keeps the line in agreement with the flag.
void DmaController::set_flag(unsigned s, std::uint32_t flag) {
    isr_of(s) |= flag << flag_shift(s);
    update_irq(s);
}

// FS: the FIFO level (9.5.10): 100 empty, 101 full, else the quarter it
// has reached.
void DmaController::update_fs(unsigned s) {
    // The level is counted in bytes: 7 bytes give 1 and 15 give 3. One to three bytes give 0,
    // which is distinct from the 4 that means empty.
    const unsigned n = streams_[s].fifo_n;
    const unsigned fs = n == 0 ? 4u : n >= 16 ? 5u : n / 4u;
    std::uint32_t& fcr = regs_[stream_reg(s, kSFCR)];
    fcr = FS.with(fcr, fs);
}

void DmaController::wrote_ifcr(const reg::Write& w) {
    const bool high = w.offset == HIFCR.offset;
    std::uint32_t& isr = regs_[high ? HISR : LISR];
    // A 1 written to the clear register removes the flag at the same bit position; a 0 leaves it.
    // The four streams of that half are then checked, since one write can clear flags of several.
    isr &= ~w.written;
    for (unsigned s = high ? 4u : 0u; s < (high ? 8u : 4u); ++s) {
        update_irq(s);
    }
}

// The register already holds the new value when the hook runs, so the old one in w.old is needed
// both to undo protected changes and to see EN change.
void DmaController::wrote_cr(const reg::Write& w) {
    const unsigned s = stream_of(w.offset);
    std::uint32_t& cr = regs_[stream_reg(s, kSCR)];
    if (EN.test(w.old)) {
        // Protected bits come from the old value, live bits from the new one. A write that clears
        // EN and changes the channel at once therefore stops the stream with its old channel.
        const std::uint32_t kept = (w.old & ~kCrLive) | (w.value & kCrLive);
        if (kept != w.value) {
            diag_.warn("dma-config-while-enabled",
                       fmt::format("{}: S{}CR set-up written with the stream enabled "
                                   "(0x{:08X} -> 0x{:08X}): only EN and the interrupt enables "
                                   "change",
                                   name_, s, w.old, w.value));
        }
        cr = kept;
    }
    if (PFCTRL.test(cr)) {
        regs_.not_modelled(kFlowController);
    }
    // Only a change of EN acts: writing 1 again to a running stream does not restart it.
    if (!EN.test(w.old) && EN.test(cr)) {
        start(s);
    } else if (EN.test(w.old) && !EN.test(cr)) {
        cr |= EN.mask();  // the stop below clears it, after the transaction under way
        stop(s, true);
    }
    // An interrupt enable may have changed while its flag was already set, which raises or drops
    // the line at once.
    update_irq(s);
}

// NDTR, PAR and FCR (but FEIE) keep their value while the stream runs.
void DmaController::wrote_protected(const reg::Write& w) {
    const unsigned s = stream_of(w.offset);
    // With the stream off, the value just stored stands, and start() will read it.
    if (!enabled(s)) {
        return;
    }
    const unsigned k = which_of(w.offset);
    std::uint32_t& word = regs_[stream_reg(s, k)];
    // Only FCR has a live bit. For the other registers the mask is 0, so kept is simply the old
    // value.
    const std::uint32_t live = k == kSFCR ? kFcrLive : 0u;
    const std::uint32_t kept = (w.old & ~live) | (w.value & live);
    if (kept != w.value) {
        diag_.warn("dma-config-while-enabled",
                   fmt::format("{}: {} written with the stream enabled: ignored", name_,
                               stream_reg(s, k).name));
    }
    word = kept;
    update_irq(s);
}

// In double-buffer mode the memory address register not in use (the one
// CT does not point at) may be written while the stream runs; writing the
// one in use is a transfer error (9.3.10).
void DmaController::wrote_m0ar(const reg::Write& w) {
    const unsigned s = stream_of(w.offset);
    const std::uint32_t cr = regs_[stream_reg(s, kSCR)];
    // The write stands if the stream is off, or if double-buffer mode is working from M1AR (CT =
    // 1).
    if (!enabled(s) || (DBM.test(cr) && CT.test(cr))) {
        return;
    }
    if (DBM.test(cr)) {
        // The old address is put back before the error is raised, so the register keeps the buffer
        // that was in use, while the message names the refused address.
        regs_[stream_reg(s, kSM0AR)] = w.old;
        diag_.warn("dma-config-while-enabled",
                   fmt::format("{}: S{}M0AR written while the stream uses it (double-buffer "
                               "mode, CT = 0): transfer error",
                               name_, s));
        transfer_error(s, w.value, true);
        return;
    }
    // Outside double-buffer mode the address is protected like the other set-up registers.
    wrote_protected(w);
}

// Mirror image of wrote_m0ar(): here CT = 0 means that the other buffer is in use and the write
// may stand.
void DmaController::wrote_m1ar(const reg::Write& w) {
    const unsigned s = stream_of(w.offset);
    const std::uint32_t cr = regs_[stream_reg(s, kSCR)];
    if (!enabled(s) || (DBM.test(cr) && !CT.test(cr))) {
        return;
    }
    if (DBM.test(cr)) {
        regs_[stream_reg(s, kSM1AR)] = w.old;
        diag_.warn("dma-config-while-enabled",
                   fmt::format("{}: S{}M1AR written while the stream uses it (double-buffer "
                               "mode, CT = 1): transfer error",
                               name_, s));
        transfer_error(s, w.value, true);
        return;
    }
    wrote_protected(w);
}

void DmaController::update_irq(unsigned s) {
    const std::uint32_t cr = regs_[stream_reg(s, kSCR)];
    const std::uint32_t f = flags(s);
    // The line is the OR of each flag with its own enable. FEIE is in SxFCR and the other four are
    // in SxCR, so a write to either register has to end up here.
    const bool level = ((f & kTcif) != 0 && TCIE.test(cr)) || ((f & kHtif) != 0 && HTIE.test(cr)) ||
                       ((f & kTeif) != 0 && TEIE.test(cr)) ||
                       ((f & kDmeif) != 0 && DMEIE.test(cr)) ||
                       ((f & kFeif) != 0 && FEIE.test(regs_[stream_reg(s, kSFCR)]));
    // The sink hears of changes only. A negative entry in irqs_ has no line to drive, but its
    // level is still tracked.
    if (level != irq_level_[s]) {
        irq_level_[s] = level;
        if (irqs_[s] >= 0) {
            irq_sink_.set_irq_level(irqs_[s], level);
        }
    }
}

// ---------------------------------------------------------------- streams

// RM0383 table 48: the memory burst (MBURST beats of MSIZE) must divide the
// FIFO threshold (FTH + 1 quarters of 16 bytes), and a peripheral burst
// must fit the FIFO.
bool DmaController::fifo_config_valid(unsigned s) const noexcept {
    const Stream& st = streams_[s];
    // Sizes are in bytes. With a threshold of 12, four single bytes pass (12 % 4 = 0), while four
    // half-words fail (12 % 8 = 4).
    const unsigned burst = st.mbeats * st.msize;
    return burst <= 16 && st.threshold % burst == 0 && st.pbeats * st.psize <= 16;
}

// Read anew for each memory transaction, so a flip of CT or a new address for the idle buffer
// counts from the next one. The mask aligns the address to MSIZE: 0x20000003 with words becomes
// 0x20000000.
std::uint32_t DmaController::memory_base(unsigned s) const noexcept {
    const std::uint32_t cr = regs_[stream_reg(s, kSCR)];
    const bool second = DBM.test(cr) && CT.test(cr);
    return regs_[stream_reg(s, second ? kSM1AR : kSM0AR)] & ~(streams_[s].msize - 1u);
}

// Turns the registers into the Stream's working copy when EN goes up. The order matters: direction
// settles DMDIS, DMDIS settles the mode, and the mode settles the sizes and bursts that the FIFO
// check needs. A refused set-up clears EN, raises a flag and returns before the stream becomes
// active.
void DmaController::start(unsigned s) {
    std::uint32_t& cr = regs_[stream_reg(s, kSCR)];
    std::uint32_t& fcr = regs_[stream_reg(s, kSFCR)];
    Stream& st = streams_[s];
    // A fresh Stream drops FIFO bytes, offsets and marks left over from the previous run.
    st = Stream{};
    if (flags(s) != 0) {
        diag_.warn("dma-flags-set",
                   fmt::format("{}: stream {} enabled with flags still set (0x{:02X}: {}{}{}{}{}): "
                               "RM0383 9.3.17 asks for them to be cleared first; the stream runs",
                               name_, s, flags(s), (flags(s) & kTcif) != 0 ? "TCIF " : "",
                               (flags(s) & kHtif) != 0 ? "HTIF " : "",
                               (flags(s) & kTeif) != 0 ? "TEIF " : "",
                               (flags(s) & kDmeif) != 0 ? "DMEIF " : "",
                               (flags(s) & kFeif) != 0 ? "FEIF" : ""));
    }
    const unsigned dir = DIR.get(cr);
    if (dir == 3) {
        diag_.warn("dma-config", fmt::format("{}: stream {}: DIR = 11 is reserved; taken as "
                                             "peripheral to memory",
                                             name_, s));
    }
    // DIR values 0 and 3 both end up as peripheral to memory.
    st.dir = dir == 1 ? Dir::M2P : dir == 2 ? Dir::M2M : Dir::P2M;
    if (st.dir == Dir::M2M && !m2m_) {
        diag_.warn("dma-memory-to-memory",
                   fmt::format("{}: stream {} set up memory to memory: only DMA2 can (its "
                               "peripheral port is not on the bus matrix): transfer error",
                               name_, s));
        cr &= ~EN.mask();
        set_flag(s, kTeif);
        return;
    }
    // Memory to memory has no direct mode: the hardware sets DMDIS (9.5.10).
    if (st.dir == Dir::M2M) {
        fcr |= DMDIS.mask();
    }
    st.fifo_mode = DMDIS.test(fcr);
    // Field values 0, 1 and 2 give 1, 2 and 4 bytes. The result is a power of two, which the
    // address masks rely on.
    const auto size_of = [&](unsigned field, const char* what) {
        if (field == 3) {
            diag_.warn("dma-config", fmt::format("{}: stream {}: {} = 11 is reserved; taken as "
                                                 "a word",
                                                 name_, s, what));
            return 4u;
        }
        return 1u << field;
    };
    st.psize = size_of(PSIZE.get(cr), "PSIZE");
    // Direct mode ignores MSIZE: each item crosses to memory in the size it has on the peripheral
    // side.
    st.msize = st.fifo_mode ? size_of(MSIZE.get(cr), "MSIZE") : st.psize;
    if (!st.fifo_mode) {
        // Direct mode: bursts and PINCOS forced to 0 (9.5.5).
        cr &= ~(PBURST.mask() | MBURST.mask() | PINCOS.mask());
    }
    // PINCOS has no effect with peripheral bursts, so it is cleared before pstep is worked out
    // from it.
    if (PBURST.get(cr) != 0) {
        cr &= ~PINCOS.mask();
    }
    constexpr unsigned kBeats[4] = {1, 4, 8, 16};
    st.pbeats = kBeats[PBURST.get(cr)];
    st.mbeats = kBeats[MBURST.get(cr)];
    // PINCOS fixes the step at 4 whatever the item size: bytes then come from offsets 0, 4, 8.
    // Without PINC the address stays put, as a data register needs.
    st.pstep = PINC.test(cr) ? (PINCOS.test(cr) ? 4u : st.psize) : 0u;
    st.mstep = MINC.test(cr) ? st.msize : 0u;
    // FTH 0 to 3 becomes 4, 8, 12 or 16 bytes.
    st.threshold = 4u * (FTH.get(fcr) + 1u);
    // Has to come before CIRC is read below, or a double-buffer stream would end after its first
    // block.
    if (DBM.test(cr)) {
        cr |= CIRC.mask();  // forced by hardware (9.5.5)
    }
    st.double_buffer = DBM.test(cr);
    st.circular = CIRC.test(cr);
    if (st.dir == Dir::M2M && st.circular) {
        diag_.warn("dma-config", fmt::format("{}: stream {}: circular mode is not allowed memory "
                                             "to memory; the block runs once",
                                             name_, s));
        st.circular = st.double_buffer = false;
    }
    if (st.fifo_mode && !fifo_config_valid(s)) {
        diag_.warn("dma-fifo-config",
                   fmt::format("{}: stream {}: FIFO threshold {}/4 with {}-beat bursts of {} "
                               "byte(s) (RM0383 table 48 forbids it): FEIF, stream disabled",
                               name_, s, FTH.get(fcr) + 1, st.mbeats, st.msize));
        cr &= ~EN.mask();
        set_flag(s, kFeif);
        return;
    }
    st.pbase = regs_[stream_reg(s, kSPAR)] & ~(st.psize - 1u);
    // The starting count is kept because NDTR itself counts down: circular mode reloads from it,
    // and the half-way mark is half of it.
    st.ndt = regs_[stream_reg(s, kSNDTR)];
    // Bytes still to cross on the memory side. This is counted apart from NDTR, which follows the
    // peripheral side, because the FIFO lets one side run ahead of the other.
    st.m_left = std::uint64_t{st.ndt} * st.psize;
    if (st.fifo_mode && st.m_left % st.msize != 0) {
        diag_.warn("dma-config", fmt::format("{}: stream {}: NDTR x PSIZE ({} bytes) is not a "
                                             "multiple of MSIZE ({}): the last bytes go singly",
                                             name_, s, st.m_left, st.msize));
    }
    // EN stays set here, but the stream is not made active, so the arbiter passes over it.
    if (st.ndt == 0) {
        diag_.warn("dma-ndtr-zero", fmt::format("{}: stream {} enabled with NDTR = 0: no "
                                                "transfer is served",
                                                name_, s));
        return;
    }
    // Memory to memory needs no request line: request_active() answers true for it, and the stream
    // runs as fast as the port lets it.
    st.requests = st.dir == Dir::M2M ? std::vector<DmaRequest*>{}
                                     : channels_[s][CHSEL.get(cr)];
    // The stream still becomes active. Towards a peripheral it even fills its FIFO from memory,
    // since that side does not wait for a request.
    if (st.dir != Dir::M2M && st.requests.empty()) {
        const std::string& n = names_[s][CHSEL.get(cr)];
        diag_.warn("dma-no-request",
                   fmt::format("{}: stream {} channel {} selects {}: no request comes on this "
                               "board; the stream waits",
                               name_, s, CHSEL.get(cr),
                               n.empty() ? std::string("nothing (an empty entry of the request "
                                                       "table)")
                                         : fmt::format("{} (not modelled)", n)));
    }
    // Set last, once the working copy is complete, because it is what makes the stream visible to
    // the arbiter.
    st.active = true;
    note_memory_writer();
    kick();
}

// The stream stops: by software (EN cleared: what the FIFO holds towards
// memory is written first, then TCIF) or by the end of its block.
void DmaController::stop(unsigned s, bool by_software) {
    Stream& st = streams_[s];
    std::uint32_t& cr = regs_[stream_reg(s, kSCR)];
    if (by_software && st.active) {
        // Bytes on their way to a peripheral are dropped instead. The loop ends when the FIFO is
        // empty or a bus error makes memory_transaction() return false. NDTR is left alone, so
        // software can read how many items were not served.
        if (st.dir != Dir::M2P) {
            while (st.fifo_n > 0 && memory_transaction(s)) {
            }
        }
        set_flag(s, kTcif);
    }
    st.active = false;
    // Emptied before update_fs(), so that FS reads as empty afterwards.
    st.fifo_n = 0;
    cr &= ~EN.mask();
    update_fs(s);
    note_memory_writer();
    update_irq(s);
}

void DmaController::transfer_error(unsigned s, std::uint32_t addr, bool write) {
    diag_.warn("dma-transfer-error",
               fmt::format("{}: stream {}: bus error {} 0x{:08X}: TEIF, stream disabled", name_,
                           s, write ? "writing" : "reading", addr));
    // Clearing active is also how the failure reaches the callers: the transfer loops test it and
    // check_end() returns early on it. What the FIFO held is lost.
    Stream& st = streams_[s];
    st.active = false;
    st.fifo_n = 0;
    regs_[stream_reg(s, kSCR)] &= ~EN.mask();
    update_fs(s);
    set_flag(s, kTeif);
    note_memory_writer();
}

bool DmaController::request_active(const Stream& st) const noexcept {
    if (st.dir == Dir::M2M) {
        return true;
    }
    // Several signals may share one channel entry; one of them being active is enough.
    for (const DmaRequest* r : st.requests) {
        if (r->active()) {
            return true;
        }
    }
    return false;
}

// Says what the stream could do now, without changing anything: 0 nothing, 1 a peripheral
// transaction, 2 a memory transaction. kick() uses it to see whether an event is worth scheduling,
// service() to choose.
int DmaController::next_transaction(unsigned s) const noexcept {
    const Stream& st = streams_[s];
    if (!st.active) {
        return 0;
    }
    const std::uint32_t ndtr = regs_[stream_reg(s, kSNDTR)];
    // Direct mode has room for a single item, FIFO mode for 16 bytes.
    const unsigned room = (st.fifo_mode ? 16u : st.psize) - st.fifo_n;
    switch (st.dir) {
        case Dir::M2P: {
            // The last burst is cut to what is left: four beats with NDTR at 2 move two items.
            const unsigned items = std::min<std::uint32_t>(st.pbeats, ndtr);
            if (ndtr > 0 && request_active(st) && st.fifo_n >= items * st.psize) {
                return 1;
            }
            const unsigned burst = st.fifo_mode ? st.mbeats * st.msize : st.msize;
            // Memory is read ahead only when a whole burst fits, or the rest of the block if that
            // is less. Four word beats thus wait for an empty FIFO.
            const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(burst, st.m_left));
            if (st.m_left > 0 && room >= want) {
                return 2;
            }
            return 0;
        }
        case Dir::P2M:
        case Dir::M2M: {
            // Draining keeps the writes going below the threshold. With a threshold of 16 and
            // 4-byte bursts, writing starts at 16 and goes on at 12, 8 and 4; without it, each
            // burst would wait for the FIFO to fill up again.
            if (st.fifo_n > 0 &&
                (ndtr == 0 || st.fifo_n >= st.threshold ||
                 (st.draining && st.fifo_n >= st.mbeats * st.msize))) {
                return 2;  // the threshold reached (until it is written), or the last bytes
            }
            const unsigned items = std::min<std::uint32_t>(st.pbeats, ndtr);
            if (ndtr > 0 && request_active(st) && room >= items * st.psize) {
                return 1;
            }
            return 0;
        }
    }
    return 0;
}

bool DmaController::bus_read(unsigned s, std::uint32_t addr, unsigned size, std::uint32_t& v,
                             std::uint64_t& cost) {
    const auto r = port_.read(addr, size);
    ++beats_;
    // Without a beat_clocks function a beat costs one clock. A failing access is counted and
    // charged too.
    cost += beat_clocks ? beat_clocks(addr) : 1u;
    if (!r) {
        transfer_error(s, addr, false);
        return false;
    }
    v = *r;
    return true;
}

bool DmaController::bus_write(unsigned s, std::uint32_t addr, unsigned size, std::uint32_t v,
                              std::uint64_t& cost) {
    ++beats_;
    // Charged before the write is tried, so a bus error takes the same time as a success.
    cost += beat_clocks ? beat_clocks(addr) : 1u;
    if (!port_.write(addr, size, v)) {
        transfer_error(s, addr, true);
        return false;
    }
    return true;
}

// One peripheral-side transaction: a single item or a burst between the
// peripheral port and the FIFO (in direct mode straight on to memory).
bool DmaController::peripheral_transaction(unsigned s) {
    Stream& st = streams_[s];
    std::uint32_t& ndtr = regs_[stream_reg(s, kSNDTR)];
    const unsigned items = std::min<std::uint32_t>(st.pbeats, ndtr);
    std::uint64_t cost = 0;
    for (unsigned i = 0; i < items && st.active; ++i) {
        const std::uint32_t pa = st.pbase + st.p_off;
        if (st.dir == Dir::M2P) {
            std::uint32_t v = 0;
            // The front of the FIFO is index 0 and holds the lowest byte of the item.
            for (unsigned b = 0; b < st.psize; ++b) {
                v |= std::uint32_t{st.fifo[b]} << (8 * b);
            }
            // Moves the remaining bytes to the front; old bytes stay behind at the end, and fifo_n
            // tells how many count.
            std::copy(st.fifo.begin() + st.psize, st.fifo.end(), st.fifo.begin());
            // Taken off before the write: transfer_error() sets fifo_n to 0, and subtracting after
            // that would wrap.
            st.fifo_n -= st.psize;
            if (!bus_write(s, pa, st.psize, v, cost)) {
                break;
            }
        } else {
            std::uint32_t v = 0;
            if (!bus_read(s, pa, st.psize, v, cost)) {
                break;
            }
            for (unsigned b = 0; b < st.psize; ++b) {
                st.fifo[st.fifo_n++] = static_cast<std::uint8_t>(v >> (8 * b));
            }
        }
        st.p_off += st.pstep;
        // Counts down in the register itself, so software reads the live value. An item whose
        // access failed is not counted.
        --ndtr;
    }
    // One acknowledge per transaction, so a burst answers its request once, not once per item.
    for (DmaRequest* r : st.requests) {
        r->acknowledge();
    }
    if (st.active && !st.fifo_mode && st.dir == Dir::P2M) {
        memory_transaction(s);  // direct mode: the item goes on to memory at once
    }
    // Times add up on the shared port. With now at 1000, a period of 10 and an idle port, a
    // direct-mode item first books 2 memory clocks (to 1020) and then its 3 peripheral clocks (to
    // 1050).
    busy_until_ = std::max(busy_until_, sched_.now()) + cost * clk_.period;
    return st.active;
}

// One memory-side transaction: MSIZE items in a burst (or single) between
// the FIFO and memory.
bool DmaController::memory_transaction(unsigned s) {
    Stream& st = streams_[s];
    std::uint64_t cost = 0;
    const std::uint32_t base = memory_base(s);
    if (st.dir == Dir::M2P) {
        const unsigned burst = st.fifo_mode ? st.mbeats : 1u;
        for (unsigned i = 0; i < burst && st.m_left > 0 && st.active; ++i) {
            // The end of the block may be smaller than MSIZE: with 2 bytes left and word items, 2
            // bytes are read.
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(st.msize, st.m_left));
            std::uint32_t v = 0;
            if (!bus_read(s, base + st.m_off, n, v, cost)) {
                break;
            }
            for (unsigned b = 0; b < n; ++b) {
                st.fifo[st.fifo_n++] = static_cast<std::uint8_t>(v >> (8 * b));
            }
            st.m_off += st.mstep;
            st.m_left -= n;
        }
    } else {
        // Towards memory: a burst while the FIFO holds one, else singles.
        st.draining = st.draining || st.fifo_n >= st.threshold;
        // Less than a burst can remain once NDTR is 0 or the stream is being stopped; it then goes
        // out one item per transaction.
        const bool whole_burst = st.fifo_n >= st.mbeats * st.msize;
        const unsigned beats = whole_burst ? st.mbeats : 1u;
        for (unsigned i = 0; i < beats && st.fifo_n > 0 && st.active; ++i) {
            const unsigned n = std::min(st.msize, st.fifo_n);
            std::uint32_t v = 0;
            for (unsigned b = 0; b < n; ++b) {
                v |= std::uint32_t{st.fifo[b]} << (8 * b);
            }
            std::copy(st.fifo.begin() + n, st.fifo.end(), st.fifo.begin());
            st.fifo_n -= n;
            if (!bus_write(s, base + st.m_off, n, v, cost)) {
                break;
            }
            // A short last item advances by its own length, or not at all when MINC is off.
            st.m_off += n == st.msize ? st.mstep : (st.mstep != 0 ? n : 0u);
            st.m_left -= std::min<std::uint64_t>(n, st.m_left);
        }
        // Draining ends when less than a burst is left, and the FIFO then has to reach its
        // threshold again.
        st.draining = st.draining && st.fifo_n >= st.mbeats * st.msize;
    }
    busy_until_ = std::max(busy_until_, sched_.now()) + cost * clk_.period;
    return st.active;
}

// Half and whole block: HTIF once half the items have gone on the
// peripheral side, TCIF once the last has reached its destination.
void DmaController::check_end(unsigned s) {
    Stream& st = streams_[s];
    if (!st.active) {
        return;
    }
    const std::uint32_t ndtr = regs_[stream_reg(s, kSNDTR)];
    // A burst can jump past the middle, hence <= and the half_done mark that keeps it to once per
    // block. With 5 items, 5 / 2 = 2, so HTIF comes after the third.
    if (!st.half_done && ndtr <= st.ndt / 2) {
        st.half_done = true;
        set_flag(s, kHtif);
    }
    // Towards a peripheral the last item has arrived when NDTR reaches 0. Towards memory the FIFO
    // has to be written out as well.
    const bool done = ndtr == 0 && (st.dir == Dir::M2P || st.fifo_n == 0);
    if (done) {
        finish_block(s);
    }
}

void DmaController::finish_block(unsigned s) {
    Stream& st = streams_[s];
    std::uint32_t& cr = regs_[stream_reg(s, kSCR)];
    set_flag(s, kTcif);
    // A circular stream keeps EN and its requests and starts over from the saved count. The FIFO
    // is already empty at this point, so only the offsets and counters go back.
    if (st.circular) {
        regs_[stream_reg(s, kSNDTR)] = st.ndt;
        st.p_off = 0;
        st.m_off = 0;
        st.m_left = std::uint64_t{st.ndt} * st.psize;
        st.half_done = false;
        if (st.double_buffer) {
            // Flipping CT makes memory_base() use the other buffer for the next block and lets
            // software rewrite the address of the one just finished.
            cr ^= CT.mask();
        }
        return;
    }
    st.active = false;
    cr &= ~EN.mask();
    // Tells the request lines that the block is over; circular streams do not get this far.
    for (DmaRequest* r : st.requests) {
        r->end_of_transfer();
    }
    note_memory_writer();
    update_irq(s);
}

// ---------------------------------------------------------------- arbiter

void DmaController::request_changed() {
    for (unsigned s = 0; s < kStreams; ++s) {
        Stream& st = streams_[s];
        if (!st.active || st.fifo_mode) {
            continue;
        }
        // Direct mode: a pulse request that came again before it was served.
        std::uint64_t missed = 0;
        // The counts of all the stream's requests are added up and compared with the sum seen last
        // time, so the same miss does not raise DMEIF twice.
        for (const DmaRequest* r : st.requests) {
            missed += r->missed();
        }
        if (missed != st.missed_seen) {
            st.missed_seen = missed;
            set_flag(s, kDmeif);
        }
    }
    // The change may be a request that a waiting stream needs, including one in FIFO mode that the
    // loop above skipped.
    kick();
}

// Keeps at most one event scheduled, and none when no stream can move. An idle controller
// therefore sleeps until something calls this again: a start or a changed request.
void DmaController::kick() {
    if (sched_.pending(event_)) {
        return;
    }
    bool work = false;
    for (unsigned s = 0; s < kStreams && !work; ++s) {
        work = next_transaction(s) != 0;
    }
    if (!work) {
        return;
    }
    // One cycle of arbitration before the transaction.
    const Picoseconds at = std::max(sched_.now(), busy_until_) + clk_.period;
    event_ = sched_.at(at, [this] {
        // The handle is cleared first so that the kick() at the end of service() finds nothing
        // pending and can schedule the next event.
        event_ = {};
        service();
    });
}

// The arbiter's choice: the highest PL, then the lowest stream number.
void DmaController::service() {
    int best = -1;
    unsigned best_pl = 0;
    int kind = 0;
    // The streams are asked again because things may have changed since the event was scheduled;
    // if none can move, nothing is done.
    for (unsigned s = 0; s < kStreams; ++s) {
        const int t = next_transaction(s);
        if (t == 0) {
            continue;
        }
        const unsigned pl = PL.get(regs_[stream_reg(s, kSCR)]);
        // The strict comparison lets the lower number win a tie: of streams 2 and 5 at equal
        // priority, 2 goes first. The choice is made anew for each transaction, so a higher
        // priority gets in between bursts, not within one.
        if (best < 0 || pl > best_pl) {
            best = static_cast<int>(s);
            best_pl = pl;
            kind = t;
        }
    }
    if (best >= 0) {
        const auto s = static_cast<unsigned>(best);
        ++transactions_;
        if (kind == 1) {
            peripheral_transaction(s);
        } else {
            memory_transaction(s);
        }
        // Runs after the transfer so that flags, reload or disable match the count it left; FS
        // then shows the new FIFO level.
        check_end(s);
        update_fs(s);
    }
    kick();
}

// True while a stream towards memory is active, even if it is only waiting for a request.
bool DmaController::writing_memory() const noexcept {
    for (const Stream& st : streams_) {
        if (st.active && st.dir != Dir::M2P) {
            return true;
        }
    }
    return false;
}

// Has to follow each change of a stream's active state. The callback is optional and hears only of
// the first such stream starting and the last one ending.
void DmaController::note_memory_writer() {
    const bool w = writing_memory();
    if (w != writer_) {
        writer_ = w;
        if (on_memory_writer) {
            on_memory_writer(w);
        }
    }
}

}  // namespace tw
