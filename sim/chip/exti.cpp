/*
 * Latches edges and software triggers as pending bits and turns these into interrupt levels.
 * set_line() and a SWIER write both go through request() to set pr_; update_irqs() then derives
 * the levels from pr_ & imr_ and passes on only those that changed. Code that alters pr_ or imr_
 * therefore has to call update_irqs() afterwards.
 */
#include "exti.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
using namespace exti_reg;
constexpr std::uint32_t kImr = IMR.offset, kEmr = EMR.offset, kRtsr = RTSR.offset,
                        kFtsr = FTSR.offset, kSwier = SWIER.offset, kPr = PR.offset;
constexpr std::uint32_t kLineMask = reg::implemented(IMR.fields);
static_assert(kLineMask == 0x0067FFFFu);
}  // namespace

// Each entry of irq_of_line must be below 96, the size of the level arrays it indexes.
Exti::Exti(Diagnostics& diag, IrqSink& irqs, std::array<int, kLines> irq_of_line)
    : Peripheral(diag), irqs_(irqs), irq_of_line_(irq_of_line) {
    reset();
}

// levels_ survives, since the inputs are driven from outside. irq_level_ survives too, so that
// update_irqs() still sees which requests were asserted and drops them.
void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    requests_ = {};
    warned_events_ = false;
    update_irqs();
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case kImr:
            v = imr_;
            break;
        case kEmr:
            v = emr_;
            break;
        case kRtsr:
            v = rtsr_;
            break;
        case kFtsr:
            v = ftsr_;
            break;
        case kSwier:
            v = swier_;
            break;
        case kPr:
            v = pr_;
            break;
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void Exti::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t reg = offset & ~3u;
    auto store = [&](std::uint32_t& r, const reg::Register& def) {
        r = reg::apply_write(def.fields, r, merge(r, offset, size, value)) & kLineMask;
    };
    switch (reg) {
        case kImr:
            store(imr_, IMR);
            break;
        case kEmr:
            store(emr_, EMR);
            if (emr_ != 0 && !warned_events_) {
                warned_events_ = true;
                diag_.warn("exti-unmodelled",
                           fmt::format("EXTI: event requests (EMR) not modelled; EMR = "
                                       "0x{:06X}, no event reaches the core",
                                       emr_));
            }
            break;
        case kRtsr:
            store(rtsr_, RTSR);
            break;
        case kFtsr:
            store(ftsr_, FTSR);
            break;
        case kSwier: {
            // Only bits that rise count: a SWIER bit that is already 1 triggers again only after
            // it was cleared, for instance through PR.
            const std::uint32_t before = swier_;
            store(swier_, SWIER);
            // A 0 -> 1 write on an unmasked line sets its pending bit.
            request(swier_ & ~before & imr_);
            break;
        }
        case kPr: {
            // w1c; bytes not written count as 0s.
            const std::uint32_t ones = merge(0, offset, size, value) & kLineMask;
            // Merging with pr_ instead of 0 would clear bits in bytes not written: with PR =
            // 0x0101, a byte write of 0x01 at 0x14 must leave 0x0100.
            pr_ = reg::apply_write(PR.fields, pr_, ones);
            swier_ &= ~ones;  // clearing PR clears the software trigger
            break;
        }
        default:
            unmodelled(offset, true);
            return;
    }
    // Masking a pending line drops its request but keeps the PR bit, so unmasking it raises the
    // request again.
    update_irqs();
}

void Exti::set_line(int line, bool level) {
    if (line < 0 || line >= kLines || levels_[line] == level) {
        return;
    }
    // Stored before the trigger and mask tests, so an edge on a masked line is tracked but never
    // becomes pending later.
    levels_[line] = level;
    const std::uint32_t bit = 1u << line;
    const bool selected = (level ? rtsr_ : ftsr_) & bit;
    if (selected && (imr_ & bit) != 0) {
        request(bit);
        update_irqs();
    }
}

void Exti::request(std::uint32_t bits) {
    bits &= kLineMask;
    pr_ |= bits;
    for (int l = 0; l < kLines; ++l) {
        // Counts a request even when its PR bit was already set.
        if ((bits >> l) & 1u) {
            ++requests_[l];
        }
    }
}

// Each NVIC line is asserted while one of its EXTI lines is pending and
// unmasked.
void Exti::update_irqs() {
    std::array<bool, 96> level{};
    const std::uint32_t active = pr_ & imr_;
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
