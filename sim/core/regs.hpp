#pragma once
// Register layouts declared once per block: each register's offset, reset
// value and description, each field's bits and access kind as the
// reference manual's register maps give them, and what the model of the
// block leaves out (a field it keeps but does not act on, a feature it
// lacks). A bank (reg_bank.hpp) performs the reads and writes from these
// declarations; the models keep only behaviour. Everything here is plain
// data, so the register map of a block can be listed at run time (names,
// offsets, widths, access kinds, reset values).
//
//   rw        read/write
//   ro        read-only: hardware sets it, writes leave it
//   wo        write-only: reads 0 (the write acts, nothing is stored)
//   rc_w0     read, cleared by writing 0 (writing 1 leaves it)
//   rc_w1     read, cleared by writing 1 (writing 0 leaves it)
//   rc_r      read, cleared by the read
//   rs        read, set by writing 1 (writing 0 leaves it)
//   reserved  reads its reset value, writes leave it
// Bits no field covers are reserved too.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::reg {

enum class Access : std::uint8_t { rw, ro, wo, rc_w0, rc_w1, rc_r, rs, reserved };

// The manual's name of an access kind ("rc_w0", "read/write").
std::string_view access_name(Access a) noexcept;

// Something the model of a block does not model. `what` names it as the
// list of what is not modelled shows it ("send break (CR1.SBK)"); `instead`
// says what the model does in its place ("no break is sent"), or is empty
// when the model says it at the time it warns. `reported`: the model warns
// (once) when the firmware sets it up; false for what is only listed (kept
// without effect, or nothing in the registers turns it on).
struct Feature {
    std::string_view what;
    std::string_view instead = {};
    bool reported = true;
};

struct Field {
    std::string_view name;
    unsigned lsb = 0;
    unsigned width = 1;
    Access access = Access::rw;
    // The field is kept as written but what it sets up is not modelled: a
    // write that sets it (to anything but 0) warns once, naming the feature.
    const Feature* unmodelled = nullptr;

    constexpr std::uint32_t mask() const noexcept {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb;
    }
    constexpr std::uint32_t get(std::uint32_t reg) const noexcept { return (reg & mask()) >> lsb; }
    constexpr bool test(std::uint32_t reg) const noexcept { return (reg & mask()) != 0; }
    // The field's value placed in a register image.
    constexpr std::uint32_t put(std::uint32_t v) const noexcept { return (v << lsb) & mask(); }
    // The register image with the field set to `v`.
    constexpr std::uint32_t with(std::uint32_t reg, std::uint32_t v) const noexcept {
        return (reg & ~mask()) | put(v);
    }
    // Alone as a bit mask (single-bit fields: the flag itself).
    constexpr operator std::uint32_t() const noexcept { return mask(); }
    // The same field of channel `i` where channels repeat every `stride` bits
    // (CCMR's OCxM, CCER's CCxE ...).
    constexpr Field at(unsigned i, unsigned stride) const noexcept {
        return Field{name, lsb + i * stride, width, access, unmodelled};
    }
};

struct Register {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    std::span<const Field> fields;
    std::string_view description = {};
    // An array of `count` registers `stride` bytes apart, numbered from
    // `first` (CCR1..CCR4: count 4, first 1); each has the same fields.
    unsigned count = 1;
    unsigned stride = 4;
    unsigned first = 0;
    // Width in bits as the manual gives it (16 for the registers of the
    // 16-bit blocks; every access is still a 32-bit word's lanes).
    unsigned width = 32;
    // false: a register the model does not implement; every access to it
    // is reported, reads give its reset value and writes are ignored.
    bool modelled = true;

    constexpr std::uint32_t at(unsigned i) const noexcept { return offset + i * stride; }
};

// Bits of the fields of one kind.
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

// Names "<prefix><n>" for n = first, first + 1, ... (MODER0 .. MODER15), for
// fields that repeat along a register.
template <std::size_t N>
struct Numbered {
    char text[N][16]{};
    std::size_t len[N]{};
    constexpr Numbered(std::string_view prefix, unsigned first = 0) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t k = 0;
            for (const char c : prefix) {
                text[i][k++] = c;
            }
            char digits[4]{};
            std::size_t d = 0;
            for (unsigned n = first + static_cast<unsigned>(i); n != 0 || d == 0; n /= 10) {
                digits[d++] = static_cast<char>('0' + n % 10);
            }
            while (d > 0) {
                text[i][k++] = digits[--d];
            }
            len[i] = k;
        }
    }
    constexpr std::string_view operator[](std::size_t i) const { return {text[i], len[i]}; }
};
// N fields of `width` bits each, `stride` bits apart from `lsb`, named by
// `names` (which must outlive them: a namespace-scope constant).
template <std::size_t N>
constexpr std::array<Field, N> repeated(const Numbered<N>& names, unsigned width, Access access,
                                        unsigned lsb = 0, unsigned stride = 0) {
    std::array<Field, N> f{};
    for (std::size_t i = 0; i < N; ++i) {
        f[i] = Field{names[i], lsb + static_cast<unsigned>(i) * (stride != 0 ? stride : width),
                     width, access};
    }
    return f;
}

// The registers of a kind of block and what its model leaves out.
struct BlockMap {
    // The kind of the warnings about what the model leaves out
    // ("timer-unmodelled").
    std::string_view warning_kind;
    std::span<const Register> registers;
    // Everything the model leaves out, in the order the list shows it:
    // the features the fields point at, those the model reports itself and
    // those it never reports (listed only).
    std::span<const Feature* const> features;
};

}  // namespace tw::reg
