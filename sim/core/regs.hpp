#pragma once
// Register layouts declared once per block: each register's offset and reset
// value, each field's bits and access kind, as the reference manual's
// register maps give them. The models read and write their fields through
// these declarations; the helpers apply the access kinds.
//
//   rw        read/write
//   ro        read-only: writes leave it
//   rc_w0     read, cleared by writing 0 (writing 1 leaves it)
//   rc_r      read, cleared by the read (the model clears it on a read)
//   w1c       read, cleared by writing 1
//   wo        write-only: reads 0
//   reserved  reads its reset value, writes leave it
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::reg {

enum class Access : std::uint8_t { rw, ro, rc_w0, rc_r, w1c, wo, reserved };

struct Field {
    std::string_view name;
    unsigned lsb = 0;
    unsigned width = 1;
    Access access = Access::rw;

    constexpr std::uint32_t mask() const noexcept {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb;
    }
    constexpr std::uint32_t get(std::uint32_t reg) const noexcept { return (reg & mask()) >> lsb; }
    constexpr bool test(std::uint32_t reg) const noexcept { return (reg & mask()) != 0; }
    // The field's value placed in a register image.
    constexpr std::uint32_t put(std::uint32_t v) const noexcept { return (v << lsb) & mask(); }
    // Alone as a bit mask (single-bit fields: the flag itself).
    constexpr operator std::uint32_t() const noexcept { return mask(); }
    // The same field of channel `i` where channels repeat every `stride` bits
    // (CCMR's OCxM, CCER's CCxE ...).
    constexpr Field at(unsigned i, unsigned stride) const noexcept {
        return Field{name, lsb + i * stride, width, access};
    }
};

struct Register {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    std::span<const Field> fields;
};

// Bits of the register that have a field of one of the given kinds.
constexpr std::uint32_t bits_of(std::span<const Field> fields, Access kind) noexcept {
    std::uint32_t m = 0;
    for (const auto& f : fields) {
        m |= f.access == kind ? f.mask() : 0u;
    }
    return m;
}
// Bits that exist (any field that is not reserved).
constexpr std::uint32_t implemented(std::span<const Field> fields) noexcept {
    std::uint32_t m = 0;
    for (const auto& f : fields) {
        m |= f.access != Access::reserved ? f.mask() : 0u;
    }
    return m;
}

// What the register holds after a software write of `value` (already merged
// to 32 bits): rw and wo fields take the written bits, rc_w0 fields keep a
// 1 only where a 1 was written, w1c fields clear where a 1 was written, the
// rest keep their old value.
constexpr std::uint32_t apply_write(std::span<const Field> fields, std::uint32_t old,
                                    std::uint32_t value) noexcept {
    const std::uint32_t rw = bits_of(fields, Access::rw) | bits_of(fields, Access::wo);
    const std::uint32_t rc_w0 = bits_of(fields, Access::rc_w0);
    const std::uint32_t w1c = bits_of(fields, Access::w1c);
    std::uint32_t next = (old & ~rw) | (value & rw);
    next &= ~rc_w0 | value;
    next &= ~(w1c & value);
    return next;
}
// What a read returns from the register image: write-only fields read 0.
constexpr std::uint32_t read_value(std::span<const Field> fields, std::uint32_t image) noexcept {
    return image & ~bits_of(fields, Access::wo);
}
// The rc_r fields cleared after a read.
constexpr std::uint32_t after_read(std::span<const Field> fields, std::uint32_t image) noexcept {
    return image & ~bits_of(fields, Access::rc_r);
}

}  // namespace tw::reg
