#include "chip/exti.hpp"

namespace tw {

namespace {
using namespace exti_reg;
constexpr std::uint32_t kLineMask = reg::implemented(IMR.fields);
static_assert(kLineMask == 0x0067FFFFu);
}  // namespace

const reg::Behaviour<Exti>& Exti::behaviour() {
    static constexpr reg::Hook<Exti> kHooks[] = {
        {.reg = &SWIER, .write = &Exti::wrote_swier},
        {.reg = &PR, .write = &Exti::wrote_pr},
    };
    static constexpr reg::Behaviour<Exti> kBehaviour{kHooks, nullptr, nullptr, &Exti::wrote};
    return kBehaviour;
}

Exti::Exti(Diagnostics& diag, IrqSink& irqs, std::array<int, kLines> irq_of_line)
    : Peripheral(diag), regs_(*this, diag, kMap, behaviour()), irqs_(irqs),
      irq_of_line_(irq_of_line) {
    reset();
}

void Exti::reset() {
    regs_.reset();
    requests_ = {};
    events_ = {};
    update_irqs();
}

// A 0 -> 1 write sets the pending bit of a line whose interrupt is unmasked
// and sends an event for one whose event is unmasked.
void Exti::wrote_swier(const reg::Write& w) {
    const std::uint32_t rising = w.value & ~w.old;
    request(rising & regs_[IMR]);
    send_events(rising & regs_[EMR]);
}

// Clearing a pending bit clears the line's software trigger too.
void Exti::wrote_pr(const reg::Write& w) {
    regs_[SWIER] &= ~(w.written & kLineMask);
}

void Exti::set_line(int line, bool level) {
    if (line < 0 || line >= kLines || levels_[line] == level) {
        return;
    }
    levels_[line] = level;
    const std::uint32_t bit = 1u << line;
    const bool selected = ((level ? regs_[RTSR] : regs_[FTSR]) & bit) != 0;
    if (!selected) {
        return;
    }
    if ((regs_[IMR] & bit) != 0) {
        request(bit);
        update_irqs();
    }
    send_events(bit & regs_[EMR]);
}

void Exti::send_events(std::uint32_t bits) {
    bits &= kLineMask;
    for (int l = 0; l < kLines; ++l) {
        if ((bits >> l) & 1u) {
            ++events_[l];
            if (on_event) {
                on_event();
            }
        }
    }
}

void Exti::request(std::uint32_t bits) {
    bits &= kLineMask;
    regs_[PR] |= bits;
    for (int l = 0; l < kLines; ++l) {
        if ((bits >> l) & 1u) {
            ++requests_[l];
        }
    }
}

// Each NVIC line is asserted while one of its EXTI lines is pending and
// unmasked.
void Exti::update_irqs() {
    std::array<bool, 96> level{};
    const std::uint32_t active = regs_[PR] & regs_[IMR];
    for (int l = 0; l < kLines; ++l) {
        const int irq = irq_of_line_[l];
        if (irq >= 0 && ((active >> l) & 1u) != 0) {
            level[irq] = true;
        }
    }
    for (int l = 0; l < kLines; ++l) {
        const int irq = irq_of_line_[l];
        if (irq >= 0 && level[irq] != irq_level_[irq]) {
            irq_level_[irq] = level[irq];
            irqs_.set_irq_level(irq, level[irq]);
        }
    }
}

}  // namespace tw
