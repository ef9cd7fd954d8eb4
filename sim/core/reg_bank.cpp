/*
 * Turns a block's register declarations into flat per-word tables once, then serves the core's
 * accesses from them. The constructor folds each register's fields into masks by access kind;
 * finish_read and store apply those masks to word_, and Bank runs the model's hooks around these
 * steps. Reset values are held apart in reset_, so a reset is a plain copy. The bits in warned_
 * keep a feature from being reported again until that reset.
 */
#include "core/reg_bank.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tw::reg {

std::string_view access_name(Access a) noexcept {
    switch (a) {
        case Access::rw:
            return "rw";
        case Access::ro:
            return "r";
        case Access::wo:
            return "w";
        case Access::rc_w0:
            return "rc_w0";
        case Access::rc_w1:
            return "rc_w1";
        case Access::rc_r:
            return "rc_r";
        case Access::rs:
            return "rs";
        case Access::reserved:
            return "reserved";
    }
    return "?";
}

BankCore::BankCore(const Peripheral& owner, Diagnostics& diag, const BlockMap& map)
    : owner_(owner), diag_(diag), map_(map) {
    // The tables run up to the highest declared word, gaps included: an array of 4 at offset 0x34
    // with stride 4 ends at 0x40, word 16, and needs 17 entries.
    std::uint32_t words = 0;
    for (const auto& r : map.registers) {
        words = std::max(words, (r.at(r.count - 1) >> 2) + 1);
    }
    word_.assign(words, 0);
    reset_.assign(words, 0);
    slot_of_.assign(words, 0);
    for (const auto& r : map.registers) {
        Slot s;
        s.reg = &r;
        s.modelled = r.modelled;
        std::uint32_t covered = 0;
        for (const auto& f : r.fields) {
            covered |= f.mask();
            switch (f.access) {
                case Access::rw:
                    s.writable |= f.mask();
                    break;
                case Access::rc_w0:
                    s.clear0 |= f.mask();
                    break;
                case Access::rc_w1:
                    s.clear1 |= f.mask();
                    break;
                case Access::rc_r:
                    s.clear_r |= f.mask();
                    break;
                case Access::rs:
                    s.set1 |= f.mask();
                    break;
                // ro, wo and reserved join no write mask, so store leaves their bits alone; a
                // write-only bit reaches the model through Write::written instead.
                default:
                    break;
            }
            if (f.access != Access::wo) {
                s.readable |= f.mask();
            }
            if (f.unmodelled != nullptr) {
                s.watch |= f.mask();
            }
        }
        // Bits no field covers are reserved: they read their reset value.
        s.readable |= ~covered;
        for (unsigned i = 0; i < r.count; ++i) {
            const std::uint32_t w = r.at(i) >> 2;
            // Declarations may not share a 32-bit word: registers at 0x04 and 0x06 both fall in
            // word 1 and throw.
            if (slot_of_[w] != 0) {
                throw std::logic_error(fmt::format("{} declared twice at offset 0x{:03X}", r.name,
                                                   r.at(i)));
            }
            s.index = i;
            slots_.push_back(s);
            slot_of_[w] = static_cast<std::uint16_t>(slots_.size());
            reset_[w] = r.reset;
            words_.push_back(Word{&r, i, r.at(i)});
        }
    }
    // warned_ has one bit per feature, and not_modelled would shift a 64-bit value too far beyond
    // that.
    if (map.features.size() > 64) {
        throw std::logic_error("more than 64 features left out of one block");
    }
    reset();
}

void BankCore::bind_hook(const Register* r, std::uint16_t hook) {
    bool bound = false;
    for (unsigned i = 0; r != nullptr && i < r->count; ++i) {
        const std::uint32_t w = r->at(i) >> 2;
        if (w < slot_of_.size() && slot_of_[w] != 0) {
            slots_[slot_of_[w] - 1u].hook = hook;
            bound = true;
        }
    }
    if (!bound) {
        throw std::logic_error(fmt::format("hook on {}, which the register map does not declare",
                                           r != nullptr ? r->name : "nothing"));
    }
}

// Changes only the stored reset values; the registers show the new value after the next reset().
// The map must declare the register, since the index is not checked.
void BankCore::set_reset(const Register& r, std::uint32_t value) {
    for (unsigned i = 0; i < r.count; ++i) {
        reset_[r.at(i) >> 2] = value;
    }
}

void BankCore::reset() {
    word_ = reset_;
    warned_ = 0;
}

const Register* BankCore::decode(std::uint32_t offset, unsigned* index) const noexcept {
    const Slot* s = slot(offset);
    if (s == nullptr) {
        return nullptr;
    }
    if (index != nullptr) {
        *index = s->index;
    }
    return s->reg;
}

bool BankCore::modelled(std::uint32_t offset) const noexcept {
    const Slot* s = slot(offset);
    return s != nullptr && s->modelled;
}

std::uint32_t BankCore::unmapped_read(std::uint32_t offset) {
    diag_.warn("unmodelled-register",
               fmt::format("read of {} offset 0x{:02X}: register not modelled (reads 0)",
                           owner_.name(), offset));
    return 0;
}

void BankCore::unmapped_write(std::uint32_t offset) {
    diag_.warn("unmodelled-register",
               fmt::format("write of {} offset 0x{:02X}: register not modelled (ignored)",
                           owner_.name(), offset));
}

std::uint32_t BankCore::finish_read(const Slot& s, std::uint32_t offset, unsigned size,
                                    std::uint32_t v) {
    if (!s.modelled) {
        diag_.warn("unmodelled-register",
                   fmt::format("read of {} offset 0x{:02X}: register not modelled (reads {})",
                               owner_.name(), offset,
                               v == 0 ? std::string("0") : fmt::format("0x{:X}", v)));
    }
    const std::uint32_t w = offset >> 2;
    // v was taken before this step, so the read still returns the flags it clears.
    if (s.clear_r != 0) {
        // Only the lanes the read covered are cleared.
        word_[w] &= ~(s.clear_r & lanes_of(offset, size));
    }
    return lane(v & s.readable, offset, size);
}

// A byte write of 0x70 at offset 0x23 shifts by 24: lanes is 0xFF000000 and v is 0x70000000, so
// the other three bytes keep their state.
Write BankCore::store(const Slot& s, std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t w = offset >> 2;
    const std::uint32_t lanes = lanes_of(offset, size);
    const std::uint32_t v = (value << ((offset & 3u) * 8u)) & lanes;
    const std::uint32_t old = word_[w];
    std::uint32_t next = (old & ~(s.writable & lanes)) | (v & s.writable);
    // The lanes mask matters here because v is 0 outside it, which would otherwise count as zeros
    // written. With flags 0x3 set, a byte write of 0xFE leaves 0x2. The two steps below act on
    // ones, so v alone is enough.
    next &= ~(s.clear0 & lanes & ~v);  // rc_w0: a 0 written clears
    next &= ~(s.clear1 & v);           // rc_w1: a 1 written clears
    next |= s.set1 & v;                // rs: a 1 written sets
    word_[w] = next;
    return Write{old, next, v, lanes, s.index, offset & ~3u};
}

void BankCore::warn_set_fields(const Slot& s, const Write& w) {
    // Tests the bits written, not a change, so rewriting a field already set passes too;
    // not_modelled drops the repeat.
    if ((w.written & s.watch) == 0) {
        return;
    }
    for (const auto& f : s.reg->fields) {
        if (f.unmodelled != nullptr && (w.written & f.mask()) != 0) {
            not_modelled(*f.unmodelled);
        }
    }
}

void BankCore::not_modelled(const Feature& f, std::string_view detail) {
    // Features are matched by address, so f must be the very object the map lists for its warning
    // to be remembered.
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < map_.features.size(); ++i) {
        if (map_.features[i] == &f) {
            bit = std::uint64_t{1} << i;
        }
    }
    // A muted call returns before the bit is set, so the feature can still warn once muting ends.
    if ((warned_ & bit) != 0 || diag_.muted) {
        return;
    }
    warned_ |= bit;
    const std::string_view instead = detail.empty() ? f.instead : detail;
    diag_.warn(std::string(map_.warning_kind),
               instead.empty() ? fmt::format("{}: {} not modelled", owner_.name(), f.what)
                               : fmt::format("{}: {} not modelled; {}", owner_.name(), f.what,
                                             instead));
}

}  // namespace tw::reg
