#include "chip/pwr.hpp"

#include <fmt/format.h>

namespace tw {

using namespace pwr_reg;

const reg::Behaviour<Pwr>& Pwr::behaviour() {
    static constexpr reg::Hook<Pwr> kHooks[] = {
        {.reg = &CR, .write = &Pwr::wrote_cr},
        {.reg = &CSR, .read = &Pwr::read_csr},
    };
    static constexpr reg::Behaviour<Pwr> kBehaviour{kHooks};
    return kBehaviour;
}

Pwr::Pwr(Diagnostics& diag) : Peripheral(diag), regs_(*this, diag, kMap, behaviour()) {}

std::uint32_t Pwr::read_csr(std::uint32_t stored, unsigned) {
    return VOSRDY.with(stored, pll_ready && pll_ready() ? 1u : 0u);
}

void Pwr::wrote_cr(const reg::Write& w) {
    if (!w.changed(VOS)) {
        return;
    }
    if (VOS.get(w.value) == 0) {
        diag_.warn("clock-tree", "PWR_CR.VOS = 00 is reserved: taken as scale 3");
    }
    if (pll_ready && pll_ready()) {
        diag_.warn("clock-tree", fmt::format("PWR_CR.VOS changed to {} with the PLL on: "
                                             "the manual allows it only with the PLL off",
                                             VOS.get(w.value)));
    }
    if (on_change) {
        on_change();
    }
}

}  // namespace tw
