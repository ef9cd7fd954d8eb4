#include "core/spi_bus.hpp"

#include <array>

#include "core/line.hpp"

namespace tw {

namespace {
// Modes 0 and 3 sample on rising SCK edges, 1 and 2 on falling ones.
constexpr bool samples_rising(unsigned mode) noexcept {
    return mode == 0 || mode == 3;
}
constexpr unsigned kRisingModes = 0b1001u, kFallingModes = 0b0110u;

// The part takes its bits on the same edges as a master in `mode`.
bool same_edges(const SpiDevice& d, unsigned mode) {
    const unsigned m = d.modes();
    if (((m >> mode) & 1u) != 0) {
        return true;
    }
    return (m & (samples_rising(mode) ? kRisingModes : kFallingModes)) != 0;
}
}  // namespace

SpiBus::~SpiBus() = default;

void SpiBus::attach(SpiDevice& device, Line* cs) {
    parts_.push_back(Attached{&device, cs});
    if (cs != nullptr) {
        cs->on_change([&device](bool level) { device.select(!level); });
        if (!cs->level()) {
            device.select(true);
        }
    }
}

bool SpiBus::selected(const Attached& a) const {
    return a.cs == nullptr || !a.cs->level();
}

std::uint32_t SpiBus::transfer(const SpiFrame& f) {
    ++frames_;
    const unsigned bits = f.bits == 0 ? 8u : (f.bits > 32 ? 32u : f.bits);
    const unsigned bytes = (bits + 7) / 8;
    // Bit i on the wire is bit `pos(i)` of the frame.
    const auto pos = [&](unsigned i) { return f.lsb_first ? i : bits - 1 - i; };
    std::array<bool, 32> mosi{}, miso{}, driven{};
    for (unsigned i = 0; i < bytes * 8; ++i) {
        mosi[i] = i < bits && f.mosi_driven ? ((f.mosi >> pos(i)) & 1u) != 0 : f.mosi_idle;
        miso[i] = true;  // wired AND: a driver pulling low wins
    }
    const unsigned cpha = f.mode & 1u;
    for (auto& a : parts_) {
        if (!selected(a)) {
            continue;
        }
        SpiDevice& d = *a.device;
        d.clock(f.mode & 3u, f.sck_hz);
        const bool exact = same_edges(d, f.mode & 3u);
        // In the other edge family one direction arrives a bit late (see the
        // header): the part's input when the master changes MOSI on the
        // leading edge, the master's input otherwise.
        const bool part_late = !exact && cpha == 1;
        const bool master_late = !exact && cpha == 0;
        std::array<bool, 32> out{}, out_driven{};
        for (unsigned b = 0; b < bytes; ++b) {
            std::uint8_t in = 0;
            for (unsigned k = 0; k < 8; ++k) {
                const unsigned i = b * 8 + k;
                const bool bit = part_late ? (i == 0 ? last_mosi_ : mosi[i - 1]) : mosi[i];
                in = static_cast<std::uint8_t>((in << 1) | (bit ? 1u : 0u));
            }
            const auto r = d.exchange(in);
            for (unsigned k = 0; k < 8; ++k) {
                out[b * 8 + k] = r && ((*r >> (7 - k)) & 1u) != 0;
                out_driven[b * 8 + k] = r.has_value();
            }
        }
        for (unsigned i = 0; i < bytes * 8; ++i) {
            const bool bit = master_late ? (i == 0 ? a.last_miso : out[i - 1]) : out[i];
            if (out_driven[i]) {
                driven[i] = true;
                miso[i] = miso[i] && bit;
            }
        }
        if (out_driven[bytes * 8 - 1]) {
            a.last_miso = out[bytes * 8 - 1];
        }
    }
    last_mosi_ = mosi[bytes * 8 - 1];
    std::uint32_t rx = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const bool bit = driven[i] ? miso[i] : f.miso_idle;
        rx |= (bit ? 1u : 0u) << pos(i);
    }
    return rx;
}

}  // namespace tw
