#include "chip/flash_interface.hpp"

#include <fmt/format.h>

namespace tw {

using namespace flash_reg;

const reg::Behaviour<FlashInterface>& FlashInterface::behaviour() {
    static constexpr reg::Hook<FlashInterface> kHooks[] = {
        {.reg = &ACR, .write = &FlashInterface::wrote_acr},
        {.reg = &KEYR, .write = &FlashInterface::wrote_programming},
        {.reg = &OPTKEYR, .write = &FlashInterface::wrote_programming},
        {.reg = &SR, .write = &FlashInterface::wrote_programming},
        {.reg = &CR, .write = &FlashInterface::wrote_programming},
        {.reg = &OPTCR, .write = &FlashInterface::wrote_programming},
    };
    static constexpr reg::Behaviour<FlashInterface> kBehaviour{kHooks};
    return kBehaviour;
}

FlashInterface::FlashInterface(Diagnostics& diag)
    : Peripheral(diag), regs_(*this, diag, kMap, behaviour()) {}

void FlashInterface::wrote_acr(const reg::Write& w) {
    if (LATENCY.get(w.value) > 7) {
        diag_.warn("clock-tree", fmt::format("FLASH_ACR.LATENCY = {}: the STM32F411 has "
                                             "0..7 wait states",
                                             LATENCY.get(w.value)));
    }
    if (w.changed(LATENCY) && on_change) {
        on_change();
    }
}

// Every write to the programming registers is reported; none is taken.
void FlashInterface::wrote_programming(const reg::Write& w) {
    regs_.at(*regs_.decode(w.offset), 0) = w.old;
    diag_.warn("unmodelled-register",
               fmt::format("FLASH offset 0x{:02X} written with 0x{:X}: {} not modelled; {}",
                           w.offset, w.written, kProgramming.what, kProgramming.instead));
}

}  // namespace tw
