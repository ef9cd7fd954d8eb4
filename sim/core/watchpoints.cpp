// Data watchpoints for a debugger (the DWT comparators' job on the chip).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <unordered_map>

#include "machine.hpp"
#include "unicorn_glue.hpp"

namespace tw {

const Machine::Watch* Machine::match_watch(std::uint32_t addr, bool write) const {
    for (const auto& w : watches_) {
        if (addr >= w.lo && addr < w.hi &&
            (w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write)) {
            return &w;
        }
    }
    return nullptr;
}

bool Machine::check_mmio_watch(std::uint32_t addr, bool write) {
    if (const Watch* w = match_watch(addr, write)) {
        if (!watch_hit_) {
            watch_hit_ = WatchHit{addr, w->kind, write, block_pc_};
        }
        stop_ = Stop::Breakpoint;  // at the next block
        return true;
    }
    return false;
}

// The store of the executing block that writes `addr`, worked out from the
// registers as they are before it; `fallback` when none is found.
std::uint32_t Machine::faulting_store(std::uint32_t addr, std::uint32_t fallback) {
    if (block_timing_ == nullptr) {
        return fallback;
    }
    for (const MemOp& op : block_timing_->mem_ops) {
        std::uint16_t hw = 0;
        uc_mem_read(uc_, op.pc, &hw, 2);
        const bool store = decode_thumb(hw).store;
        if (!store) {
            continue;
        }
        const auto [lo, hi] = mem_op_range(op);
        if (addr - lo < hi - lo) {
            return op.pc;
        }
    }
    return fallback;
}

// A read of watched SRAM: the load completes (a memory hook cannot hold it
// back) and the run stops at the end of the instructions Unicorn runs in one
// go, as for a peripheral register.
void Machine::on_watched_access(std::uint32_t addr, bool write) {
    if (watch_reads_off_) {
        return;
    }
    if (const Watch* w = match_watch(addr, write)) {
        if (write && w->paged) {
            return;  // the page protection stops it, before the store
        }
        if (!watch_hit_) {
            watch_hit_ = WatchHit{addr, w->kind, write, block_pc_};
        }
        stop_ = Stop::Breakpoint;
    }
}

void Machine::protect_watched(bool on) {
    watch_reads_off_ = !on;
    std::uint32_t page = 0;
    if (uc_ctl_get_page_size(uc_, &page) != UC_ERR_OK || page == 0) {
        page = 1024;
    }
    // Each page's permissions: the strictest any watchpoint on it asks for.
    std::unordered_map<std::uint32_t, std::uint32_t> perms;
    for (const auto& w : watches_) {
        if (!layout_.sram.contains(w.lo)) {
            continue;
        }
        if (!w.paged) {
            continue;  // seen by a memory hook
        }
        const std::uint32_t deny = UC_PROT_WRITE;
        const std::uint32_t hi = std::min(w.hi, layout_.sram.base + layout_.sram.size);
        for (std::uint32_t p = w.lo & ~(page - 1); p < hi; p += page) {
            auto it = perms.emplace(p, std::uint32_t{UC_PROT_ALL}).first;
            it->second &= ~deny;
        }
    }
    for (const auto& [p, prot] : perms) {
        uc_mem_protect(uc_, p, page, on ? prot : std::uint32_t{UC_PROT_ALL});
    }
}

EndReason Machine::step_unwatched() {
    protect_watched(false);
    const EndReason r = step_instruction();
    watch_step_ = false;
    protect_watched(true);
    return r;
}

bool Machine::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    const std::uint64_t hi = std::uint64_t{addr} + len;
    const bool sram = layout_.sram.contains(addr, len);
    const bool periph = layout_.peripherals.contains(addr, len) ||
                        layout_.private_peripheral_bus.contains(addr, len);
    if (len == 0 || (!sram && !periph)) {
        return false;
    }
    protect_watched(false);
    Watch w{addr, static_cast<std::uint32_t>(hi), kind, 0,
            sram && kind != WatchKind::Read && precise_watchpoints};
    if (sram) {
        const int types = kind == WatchKind::Read    ? UC_HOOK_MEM_READ
                          : kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                                                     : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        uc_hook h = 0;
        if (uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(&MachineHooks::sram_access), this,
                        addr, static_cast<std::uint64_t>(hi - 1)) == UC_ERR_OK) {
            w.hook = h;
        }
    }
    watches_.push_back(w);
    protect_watched(true);
    return true;
}

bool Machine::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.lo == addr && w.hi == addr + len && w.kind == kind;
    });
    if (it == watches_.end()) {
        return false;
    }
    protect_watched(false);
    if (it->hook != 0) {
        uc_hook_del(uc_, it->hook);
    }
    watches_.erase(it);
    protect_watched(true);
    return true;
}

}  // namespace tw
