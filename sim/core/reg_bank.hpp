#pragma once
// A block's registers as storage, read and written from their declarations
// (regs.hpp). The bank holds one word per register and performs every
// access: it decodes the offset, merges a byte or halfword access into its
// lanes, applies each field's access kind (rw, ro, wo, rc_w0, rc_w1, rc_r,
// rs, reserved bits keeping their reset value), reports an access to a register
// the block does not model, and warns once when a write sets a field whose
// feature is not modelled. The model keeps only behaviour: hooks per
// register for a value it computes on a read (a counter), the side effects
// of a read (a clear sequence) or of a write, and the state it derives.
//
// The storage is the model's own state: the model reads and sets bits of it
// directly (`regs_[SR] |= UIF`), as the hardware does; only the core's
// accesses go through the access kinds.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/peripheral.hpp"
#include "core/regs.hpp"

namespace tw::reg {

// One write of the core, as a write hook sees it (after the bank stored it).
struct Write {
    std::uint32_t old = 0;      // the register before the write
    std::uint32_t value = 0;    // the register now, the access kinds applied
    std::uint32_t written = 0;  // the bits the access carried, in place (0 outside its lanes)
    std::uint32_t lanes = 0;    // the bits the access covered
    unsigned index = 0;         // which register of an array (CCR1..CCR4: 0..3)
    std::uint32_t offset = 0;   // the register's (the element's) offset

    // A 1 was written to the field (a write-only command bit: UG, RMVF).
    constexpr bool sets(const Field& f) const noexcept { return (written & f.mask()) != 0; }
    constexpr bool changed(const Field& f) const noexcept { return f.get(old) != f.get(value); }
    constexpr bool rose(const Field& f) const noexcept { return !f.test(old) && f.test(value); }
};

// What every block's bank does without the model: storage, decoding, the
// access kinds and the warnings.
class BankCore {
public:
    // owner: the block, for its name in warnings.
    BankCore(const Peripheral& owner, Diagnostics& diag, const BlockMap& map);

    // ---- storage
    std::uint32_t& operator[](const Register& r) noexcept { return word_[r.offset >> 2]; }
    std::uint32_t operator[](const Register& r) const noexcept { return word_[r.offset >> 2]; }
    // Element `i` of a register array.
    std::uint32_t& at(const Register& r, unsigned i) noexcept { return word_[r.at(i) >> 2]; }
    std::uint32_t at(const Register& r, unsigned i) const noexcept { return word_[r.at(i) >> 2]; }

    // This block's reset value of a register (of every element of an
    // array), where it differs from the declaration (GPIO ports, a 16-bit
    // timer's ARR, a factory calibration).
    void set_reset(const Register& r, std::uint32_t value);
    std::uint32_t reset_value(const Register& r, unsigned i = 0) const noexcept {
        return reset_[r.at(i) >> 2];
    }
    // Every register back to its reset value; the features warned about
    // are forgotten (a block reset sets them up afresh).
    void reset();

    // ---- the core's accesses, without hooks
    // The register an offset falls in (nullptr: none is declared there), and
    // which element of it.
    const Register* decode(std::uint32_t offset, unsigned* index = nullptr) const noexcept;
    // A declared register the model implements.
    bool modelled(std::uint32_t offset) const noexcept;

    // ---- what is not modelled
    // The model has met a feature it does not model (one of the map's):
    // warns once per feature until the next reset, as "<block>: <what> not
    // modelled; <detail>" (the declaration's `instead` when detail is empty).
    void not_modelled(const Feature& f, std::string_view detail = {});
    const BlockMap& map() const noexcept { return map_; }

    // ---- for snapshots: every declared register's word, in declaration
    // order (register arrays element by element).
    struct Word {
        const Register* reg;
        unsigned index;
        std::uint32_t offset;
    };
    const std::vector<Word>& words() const noexcept { return words_; }
    std::uint32_t value(const Word& w) const noexcept { return word_[w.offset >> 2]; }
    std::uint32_t& value(const Word& w) noexcept { return word_[w.offset >> 2]; }

protected:
    // Per declared word: the masks of its access kinds.
    struct Slot {
        const Register* reg = nullptr;
        unsigned index = 0;
        std::uint32_t writable = 0;  // rw bits: the write is stored
        std::uint32_t readable = 0;  // bits a read shows (not wo)
        std::uint32_t clear0 = 0;    // rc_w0
        std::uint32_t clear1 = 0;    // rc_w1
        std::uint32_t clear_r = 0;   // rc_r
        std::uint32_t set1 = 0;      // rs
        std::uint32_t watch = 0;     // fields whose setting is not modelled
        bool modelled = true;
        std::uint16_t hook = 0;      // 1 + the model's hook for this register, 0: none
    };
    const Slot* slot(std::uint32_t offset) const noexcept {
        const std::uint32_t w = offset >> 2;
        if (w >= slot_of_.size() || slot_of_[w] == 0) {
            return nullptr;
        }
        return &slots_[slot_of_[w] - 1u];
    }
    // Binds hook number `hook` (1-based) to every element of `r`; throws
    // std::logic_error for a register the map does not declare.
    void bind_hook(const Register* r, std::uint16_t hook);

    static std::uint32_t lanes_of(std::uint32_t offset, unsigned size) noexcept {
        const unsigned shift = (offset & 3u) * 8u;
        return (size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u)) << shift;
    }
    static std::uint32_t lane(std::uint32_t v, std::uint32_t offset, unsigned size) noexcept {
        const unsigned shift = (offset & 3u) * 8u;
        return (v >> shift) & (size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u));
    }

    // The parts of a read and of a write the model's hooks go between.
    std::uint32_t unmapped_read(std::uint32_t offset);
    void unmapped_write(std::uint32_t offset);
    std::uint32_t finish_read(const Slot& s, std::uint32_t offset, unsigned size, std::uint32_t v);
    // Stores the write; returns what the write hook is told.
    Write store(const Slot& s, std::uint32_t offset, unsigned size, std::uint32_t value);
    void warn_set_fields(const Slot& s, const Write& w);

    const Peripheral& owner_;
    Diagnostics& diag_;
    const BlockMap& map_;
    std::vector<std::uint32_t> word_, reset_;
    std::vector<std::uint16_t> slot_of_;  // per word: 1 + index into slots_, 0: nothing declared
    std::vector<Slot> slots_;
    std::vector<Word> words_;
    std::uint64_t warned_ = 0;  // one bit per feature of the map
};

// A model's hooks on one register (an array's hooks take every element).
template <class M>
struct Hook {
    const Register* reg = nullptr;
    // The value a read gives (before the lanes are cut out and write-only
    // bits hidden): a value the model computes, or the stored one with the
    // read's side effects done. `stored`: the register's word.
    std::uint32_t (M::*read)(std::uint32_t stored, unsigned index) = nullptr;
    // After a write was stored: its side effects.
    void (M::*write)(const Write& w) = nullptr;
};

// What the model does around its bank's accesses.
template <class M>
struct Behaviour {
    std::span<const Hook<M>> hooks;
    // Before every read (of a register or not): catch up with time.
    void (M::*before_read)() = nullptr;
    // Around every write of a register the model implements (after its
    // hook), with the register written.
    void (M::*before_write)(const Register&) = nullptr;
    void (M::*after_write)(const Register&) = nullptr;
};

template <class M>
class Bank : public BankCore {
public:
    Bank(M& model, Diagnostics& diag, const BlockMap& map, const Behaviour<M>& behaviour)
        : BankCore(model, diag, map), model_(model), behaviour_(behaviour) {
        hooks_.reserve(behaviour.hooks.size());
        for (const auto& h : behaviour.hooks) {
            hooks_.push_back(h);
            bind_hook(h.reg, static_cast<std::uint16_t>(hooks_.size()));
        }
    }
    Bank(const Bank&) = delete;
    Bank& operator=(const Bank&) = delete;

    std::uint32_t read(std::uint32_t offset, unsigned size) {
        if (behaviour_.before_read != nullptr) {
            (model_.*behaviour_.before_read)();
        }
        const Slot* s = slot(offset);
        if (s == nullptr) {
            return unmapped_read(offset);
        }
        std::uint32_t v = word_[offset >> 2];
        if (s->hook != 0 && s->modelled) {
            const auto& h = hooks_[s->hook - 1u];
            if (h.read != nullptr) {
                v = (model_.*h.read)(v, s->index);
            }
        }
        return finish_read(*s, offset, size, v);
    }

    void write(std::uint32_t offset, unsigned size, std::uint32_t value) {
        const Slot* s = slot(offset);
        if (s == nullptr || !s->modelled) {
            unmapped_write(offset);
            return;
        }
        if (behaviour_.before_write != nullptr) {
            (model_.*behaviour_.before_write)(*s->reg);
        }
        const Write w = store(*s, offset, size, value);
        if (s->watch != 0) {
            warn_set_fields(*s, w);
        }
        if (s->hook != 0) {
            const auto& h = hooks_[s->hook - 1u];
            if (h.write != nullptr) {
                (model_.*h.write)(w);
            }
        }
        if (behaviour_.after_write != nullptr) {
            (model_.*behaviour_.after_write)(*s->reg);
        }
    }

private:
    M& model_;
    Behaviour<M> behaviour_;
    std::vector<Hook<M>> hooks_;
};

}  // namespace tw::reg
