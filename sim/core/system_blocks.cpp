#include "core/system_blocks.hpp"

namespace tw {

using namespace dwt_reg;

const reg::Behaviour<Dwt>& Dwt::behaviour() {
    static constexpr reg::Hook<Dwt> kHooks[] = {
        {.reg = &CTRL, .write = &Dwt::wrote_ctrl},
        {.reg = &CYCCNT, .read = &Dwt::read_cyccnt, .write = &Dwt::wrote_cyccnt},
    };
    static constexpr reg::Behaviour<Dwt> kBehaviour{kHooks};
    return kBehaviour;
}

std::uint32_t Dwt::count_with(std::uint32_t ctrl, bool trace) const noexcept {
    if (!CYCCNTENA.test(ctrl) || !trace) {
        return base_;
    }
    return base_ + static_cast<std::uint32_t>(cycle_now() - since_);
}

// The count so far is kept; it goes on (or stays) from here as CYCCNTENA
// now says.
void Dwt::wrote_ctrl(const reg::Write& w) {
    base_ = count_with(w.old, nvic_.trace_enabled());
    since_ = cycle_now();
}

void Dwt::trace_switched(bool was_enabled) {
    base_ = count_with(regs_[CTRL], was_enabled);
    since_ = cycle_now();
}

// A write of some lanes sets those bytes of the count as it is now.
void Dwt::wrote_cyccnt(const reg::Write& w) {
    base_ = (cyccnt() & ~w.lanes) | w.written;
    since_ = cycle_now();
}

std::uint32_t PeripheralBitBand::read(std::uint32_t offset, unsigned) {
    const std::uint32_t byte = region_ + (offset >> 5);
    const unsigned bit = ((offset >> 2) & 7u) + 8u * (byte & 3u);
    return (bus_.read(byte & ~3u, 4) >> bit) & 1u;
}

void PeripheralBitBand::write(std::uint32_t offset, unsigned, std::uint32_t value) {
    const std::uint32_t byte = region_ + (offset >> 5);
    const unsigned bit = ((offset >> 2) & 7u) + 8u * (byte & 3u);
    const std::uint32_t word = bus_.read(byte & ~3u, 4);
    bus_.write(byte & ~3u, 4, (word & ~(1u << bit)) | ((value & 1u) << bit));
}

}  // namespace tw
