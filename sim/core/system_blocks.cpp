#include "system_blocks.hpp"

namespace tw {

namespace {
constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004;
constexpr std::uint32_t kNumComp = 4u << 28;  // four comparators
}  // namespace

std::uint32_t Dwt::cyccnt() const noexcept {
    if (!running()) {
        return base_;
    }
    return base_ + static_cast<std::uint32_t>(cycle_now() - since_);
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size) {
    switch (offset & ~3u) {
        case kCtrl:
            return lane(ctrl_ | kNumComp, offset, size);
        case kCyccnt:
            return lane(cyccnt(), offset, size);
        default:
            return unmodelled(offset, false);
    }
}

void Dwt::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case kCtrl: {
            const std::uint32_t now = cyccnt();
            ctrl_ = merge(ctrl_, offset, size, value) & 0x0FFFFFFFu;
            base_ = now;
            since_ = cycle_now();
            break;
        }
        case kCyccnt:
            base_ = merge(cyccnt(), offset, size, value);
            since_ = cycle_now();
            break;
        default:
            unmodelled(offset, true);
            break;
    }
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
