#include "core/bus.hpp"
#include "core/reg_bank.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tw {

void Bus::attach(std::uint32_t base, std::uint32_t size, Peripheral& p,
                 std::function<bool()> clock_on) {
    // Smaller blocks first, so that one inside a larger one (SysTick inside
    // the system control space) takes its own addresses.
    Region r{base, size, &p, std::move(clock_on)};
    auto at = std::find_if(regions_.begin(), regions_.end(),
                           [&](const Region& o) { return o.size > size; });
    regions_.insert(at, std::move(r));
    for (auto& outer : regions_) {
        outer.has_inner = false;
        for (const auto& inner : regions_) {
            if (&inner != &outer && inner.base >= outer.base &&
                inner.base - outer.base < outer.size) {
                outer.has_inner = true;
            }
        }
    }
    last_ = nullptr;
}

void Bus::reset_blocks(const Peripheral* keep) {
    std::vector<const Peripheral*> done{keep};
    for (auto& r : regions_) {
        if (std::find(done.begin(), done.end(), r.p) == done.end()) {
            done.push_back(r.p);
            r.p->system_reset();
        }
    }
}

Bus::Region* Bus::region(std::uint32_t addr) noexcept {
    if (last_ && addr - last_->base < last_->size && !last_->has_inner) {
        return last_;
    }
    for (auto& r : regions_) {
        if (addr - r.base < r.size) {
            last_ = &r;
            return &r;
        }
    }
    return nullptr;
}

Peripheral* Bus::find(std::uint32_t addr) noexcept {
    Region* r = region(addr);
    return r ? r->p : nullptr;
}

std::string Bus::block_name(std::uint32_t addr) {
    Region* r = region(addr);
    return r ? std::string(r->p->name()) : std::string("unmapped");
}

std::string Bus::register_name(std::uint32_t addr) {
    Region* r = region(addr);
    const reg::BankCore* bank = r ? r->p->registers() : nullptr;
    if (bank == nullptr) {
        return {};
    }
    unsigned index = 0;
    const reg::Register* reg = bank->decode(addr - r->base, &index);
    if (reg == nullptr) {
        return {};
    }
    std::string name(reg->name);
    if (reg->count > 1) {
        name += std::to_string(reg->first + index);
    }
    return name;
}

void Bus::record(std::uint32_t addr, unsigned size, bool write, std::uint32_t value, bool gated) {
    if (!tracing_) {
        return;
    }
    Access a{sched_.now(), pc_source ? pc_source() : 0,
             addr,         static_cast<std::uint8_t>(size),
             write,        value,
             gated};
    if (on_access) {
        on_access(a);
    }
    if (keep_) {
        trace_.push_back(a);
    }
}

std::uint32_t Bus::read(std::uint32_t addr, unsigned size) {
    last_read_repeats_ = false;
    Region* r = region(addr);
    if (r == nullptr || (r->clock_on && !r->clock_on()) || !r->p->read_repeats(addr - r->base)) {
        ++accesses_;
    } else {
        ++repeat_reads_;
        last_read_repeats_ = true;
    }
    if (r == nullptr) {
        diag_.warn(
            "unmapped-access",
            fmt::format("read of {} bytes at 0x{:08X}: no peripheral there (reads 0)", size, addr));
        record(addr, size, false, 0, false);
        return 0;
    }
    if (r->clock_on && !r->clock_on()) {
        diag_.warn("unclocked",
                   fmt::format("read of {} at 0x{:08X} while its clock is off (reads 0)",
                               r->p->name(), addr));
        record(addr, size, false, 0, true);
        return 0;
    }
    const std::uint32_t v = r->p->read(addr - r->base, size);
    record(addr, size, false, v, false);
    return v;
}

void Bus::replay_read(Picoseconds time, std::uint32_t pc, std::uint32_t addr, unsigned size,
                      std::uint32_t value) {
    if (!tracing_) {
        return;
    }
    const Access a{time, pc, addr, static_cast<std::uint8_t>(size), false, value, false};
    if (on_access) {
        on_access(a);
    }
    if (keep_) {
        trace_.push_back(a);
    }
}

void Bus::write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    ++accesses_;
    Region* r = region(addr);
    if (r == nullptr) {
        diag_.warn("unmapped-access",
                   fmt::format("write of 0x{:X} ({} bytes) at 0x{:08X}: no peripheral there "
                               "(ignored)",
                               value, size, addr));
        record(addr, size, true, value, false);
        return;
    }
    if (r->clock_on && !r->clock_on()) {
        diag_.warn("unclocked",
                   fmt::format("write of 0x{:X} to {} at 0x{:08X} while its clock is off "
                               "(ignored)",
                               value, r->p->name(), addr));
        record(addr, size, true, value, true);
        return;
    }
    record(addr, size, true, value, false);
    r->p->write(addr - r->base, size, value);
    if (after_write) {
        after_write();
    }
}

}  // namespace tw
