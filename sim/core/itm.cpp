#include "core/itm.hpp"

#include <fmt/format.h>

#include "core/nvic.hpp"

namespace tw {

using namespace itm_reg;

const reg::Behaviour<Itm>& Itm::behaviour() {
    static constexpr reg::Hook<Itm> kHooks[] = {
        {.reg = &STIM, .read = &Itm::read_stim, .write = &Itm::wrote_stim},
        {.reg = &TER, .write = &Itm::wrote_ter},
        {.reg = &TPR, .write = &Itm::wrote_control},
        {.reg = &TCR, .write = &Itm::wrote_control},
        {.reg = &LAR, .write = &Itm::wrote_lar},
        {.reg = &LSR, .read = &Itm::read_lsr},
    };
    static constexpr reg::Behaviour<Itm> kBehaviour{kHooks};
    return kBehaviour;
}

Itm::Itm(Diagnostics& diag, const Nvic& nvic)
    : Peripheral(diag), nvic_(nvic), regs_(*this, diag, kMap, behaviour()) {
    reset();
}

void Itm::reset() {
    regs_.reset();
    locked_ = true;
    warned_disabled_ = false;
    warned_locked_ = false;
}

std::uint32_t Itm::read(std::uint32_t offset, unsigned size) {
    return regs_.read(offset, size);
}

void Itm::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    regs_.write(offset, size, value);
}

// DEMCR.TRCENA enables the ITM and the DWT (ARMv7-M C1.6.5); ITM_TCR.ITMENA
// the ITM itself.
bool Itm::enabled() const noexcept {
    return nvic_.trace_enabled() && ITMENA.test(regs_[TCR]);
}

// PRIVMASK bit n: ports 8n..8n+7 for privileged accesses only.
bool Itm::denied(unsigned port) const {
    return port < kPorts && ((regs_[TPR] >> (port / 8)) & 1u) != 0 && unprivileged &&
           unprivileged();
}

std::uint32_t Itm::read_stim(std::uint32_t, unsigned port) {
    if (port >= kPorts || denied(port)) {
        return 0;
    }
    return enabled() ? FIFOREADY.mask() : 0u;
}

std::uint32_t Itm::read_lsr(std::uint32_t, unsigned) {
    return SLI.mask() | (locked_ ? SLK.mask() : 0u);
}

void Itm::wrote_stim(const reg::Write& w) {
    const unsigned port = w.index;
    regs_.at(STIM, port) = 0;  // nothing is stored
    if (port >= kPorts || denied(port)) {
        return;
    }
    const bool on = ((regs_[TER] >> port) & 1u) != 0;
    if (!enabled() || !on) {
        if (!warned_disabled_) {
            warned_disabled_ = true;
            diag_.warn("itm-disabled",
                       fmt::format("write to ITM stimulus port {} with {} off: nothing is sent "
                                   "(DEMCR.TRCENA, ITM_TCR.ITMENA and ITM_TER enable it)",
                                   port,
                                   !nvic_.trace_enabled()    ? "DEMCR.TRCENA"
                                   : !ITMENA.test(regs_[TCR]) ? "ITM_TCR.ITMENA"
                                                              : fmt::format("ITM_TER bit {}", port)));
        }
        return;
    }
    // The bytes of the access, lowest address first.
    std::string bytes;
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (((w.lanes >> (8 * lane)) & 0xFFu) != 0) {
            bytes.push_back(static_cast<char>((w.written >> (8 * lane)) & 0xFFu));
        }
    }
    sent_[port] += bytes.size();
    if (on_output) {
        on_output(port, bytes);
    }
}

bool Itm::undo_if_locked(const reg::Register& r, const reg::Write& w) {
    if (!locked_ || !from_core || !from_core()) {
        return false;
    }
    regs_.at(r, w.index) = w.old;
    if (!warned_locked_) {
        warned_locked_ = true;
        diag_.warn("itm-locked",
                   fmt::format("ITM_{} written while the ITM is locked: ignored (write 0x{:08X} "
                               "to ITM_LAR first)",
                               r.name, kUnlockKey));
    }
    return true;
}

void Itm::wrote_ter(const reg::Write& w) {
    if (undo_if_locked(TER, w)) {
        return;
    }
    if (w.index != 0) {
        regs_.at(TER, w.index) = 0;  // TER1..7: no ports behind them
    }
}

void Itm::wrote_control(const reg::Write& w) {
    const reg::Register& r = w.offset == TPR.offset ? TPR : TCR;
    undo_if_locked(r, w);
}

void Itm::wrote_lar(const reg::Write& w) {
    if (from_core && !from_core()) {
        return;  // the debugger's side has no lock
    }
    locked_ = w.written != kUnlockKey;
}

}  // namespace tw
