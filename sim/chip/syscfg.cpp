#include "chip/syscfg.hpp"

#include <fmt/format.h>

namespace tw {

using namespace syscfg_reg;

const reg::Behaviour<Syscfg>& Syscfg::behaviour() {
    static constexpr reg::Hook<Syscfg> kHooks[] = {
        {.reg = &MEMRMP, .write = &Syscfg::wrote_memrmp},
        {.reg = &EXTICR, .write = &Syscfg::wrote_exticr},
        {.reg = &CMPCR, .write = &Syscfg::wrote_cmpcr},
    };
    static constexpr reg::Behaviour<Syscfg> kBehaviour{kHooks};
    return kBehaviour;
}

Syscfg::Syscfg(Diagnostics& diag) : Peripheral(diag), regs_(*this, diag, kMap, behaviour()) {}

void Syscfg::reset() {
    std::uint32_t before[4];
    for (unsigned i = 0; i < 4; ++i) {
        before[i] = regs_.at(EXTICR, i);
    }
    regs_.reset();
    port_warned_ = false;
    for (unsigned i = 0; i < 4; ++i) {
        if (before[i] != regs_.at(EXTICR, i)) {
            for (unsigned k = 0; k < 4; ++k) {
                selection_changed(static_cast<int>(4 * i + k));
            }
        }
    }
}

char Syscfg::exti_port(int line) const noexcept {
    if (line < 0 || line > 15) {
        return 0;
    }
    const auto l = static_cast<unsigned>(line);
    switch (EXTI0.at(l % 4, 4).get(regs_.at(EXTICR, l / 4))) {
        case 0:
            return 'A';
        case 1:
            return 'B';
        case 2:
            return 'C';
        case 3:
            return 'D';
        case 4:
            return 'E';
        case 7:
            return 'H';
        default:
            return 0;
    }
}

void Syscfg::wrote_memrmp(const reg::Write& w) {
    if (MEM_MODE.get(w.value) != 0) {
        regs_.not_modelled(kRemap, fmt::format("MEM_MODE = {:02b}, flash stays at address 0",
                                               MEM_MODE.get(w.value)));
    }
}

void Syscfg::wrote_exticr(const reg::Write& w) {
    for (unsigned k = 0; k < 4; ++k) {
        const int line = static_cast<int>(4 * w.index + k);
        const Field f = EXTI0.at(k, 4);
        if (!w.changed(f)) {
            continue;
        }
        if (exti_port(line) == 0 && !port_warned_) {
            port_warned_ = true;
            diag_.warn("syscfg-unmodelled",
                       fmt::format("SYSCFG: EXTICR code {:04b} for line {} selects no port of "
                                   "this package; the line stays low",
                                   f.get(w.value), line));
        }
        selection_changed(line);
    }
}

// READY follows CMP_PD at once.
void Syscfg::wrote_cmpcr(const reg::Write& w) {
    regs_[CMPCR] = READY.with(w.value, CMP_PD.test(w.value) ? 1u : 0u);
}

void Syscfg::selection_changed(int line) {
    for (auto& l : listeners_) {
        l(line);
    }
}

}  // namespace tw
