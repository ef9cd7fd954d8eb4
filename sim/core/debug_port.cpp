// The debug port (see debug_port.hpp).
#include "core/debug_port.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <unordered_map>

#include "core/cpu_engine.hpp"

namespace tw {

// ---------------------------------------------------------------- breakpoints

void DebugPort::add_breakpoint(std::uint32_t addr) {
    // Bit 0 is cleared so that a Thumb function address names its instruction: 0x08000401 is kept
    // as 0x08000400. An address added twice is stored twice and takes two removals.
    breakpoints_.push_back(addr & ~1u);
}

void DebugPort::remove_breakpoint(std::uint32_t addr) {
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr & ~1u);
    if (it != breakpoints_.end()) {
        breakpoints_.erase(it);
    }
}

// Compares `addr` as given, without clearing bit 0: add_breakpoint() stores even addresses, so an
// odd one finds none of them.
bool DebugPort::breakpoint_at(std::uint32_t addr) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end();
}

std::uint32_t DebugPort::breakpoint_inside(std::uint32_t addr, std::uint32_t size,
                                           std::uint32_t except) const {
    for (const std::uint32_t b : breakpoints_) {
        // A breakpoint on `addr` itself is not inside: for 0x100 and size 8, 0x102 to 0x106 count,
        // 0x100 and 0x108 do not. With several inside, the one that comes first in the list is
        // returned, not the lowest.
        if (b > addr && b < addr + size && except != b) {
            return b;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- watchpoints

const DebugPort::Watch* DebugPort::match_watch(std::uint32_t addr, bool write) const {
    for (const auto& w : watches_) {
        // Access matches both directions; otherwise the two sides agree only for Write with a
        // write and Read with a read.
        if (addr >= w.lo && addr < w.hi &&
            (w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write)) {
            return &w;
        }
    }
    return nullptr;
}

void DebugPort::hit(std::uint32_t addr, const Watch& w, bool write, std::uint32_t pc) {
    // The first hit stays until clear_watch_hit(), so accesses made before the run has stopped do
    // not replace it.
    if (!watch_hit_) {
        watch_hit_ = WatchHit{addr, w.kind, write, pc};
    }
    stop_at_next_block(user);
}

void DebugPort::check_mmio(std::uint32_t addr, bool write, std::uint32_t pc) {
    if (const Watch* w = match_watch(addr, write)) {
        hit(addr, *w, write, pc);
    }
}

// A read of watched SRAM: the load completes (a memory hook cannot hold it
// back) and the run stops at the end of the instructions Unicorn runs in one
// go, as for a peripheral register.
void DebugPort::on_watched_access(std::uint32_t addr, bool write, std::uint32_t pc) {
    // Set while protect_watched(false) holds the pages open. Despite its name it silences writes
    // as well as reads.
    if (watch_reads_off_) {
        return;
    }
    if (const Watch* w = match_watch(addr, write)) {
        if (write && w->paged) {
            return;  // the page protection stops it, before the store
        }
        hit(addr, *w, write, pc);
    }
}

// The store of the executing block that writes `addr`, worked out from the
// registers as they are before it; `fallback` when none is found.
std::uint32_t DebugPort::faulting_store(std::uint32_t addr, std::uint32_t fallback,
                                        const BlockTiming* block) const {
    if (block == nullptr) {
        return fallback;
    }
    for (const MemOp& op : block->mem_ops) {
        std::uint16_t hw = 0;
        cpu_.mem_read(op.pc, &hw, 2);
        if (!decode_thumb(hw).store) {
            continue;
        }
        const auto [lo, hi] = cpu_.address_range(op);
        // One unsigned comparison tests both bounds. For [0x20000010, 0x20000014), 0x20000012
        // gives 2 < 4 and matches, while 0x2000000C wraps to 0xFFFFFFFC and does not.
        if (addr - lo < hi - lo) {
            return op.pc;
        }
    }
    return fallback;
}

// `pc` comes in as the fallback and goes out as the store that was found. Unlike hit(), this asks
// for no stop and replaces an earlier hit: the caller learns from the result whether to stop or to
// run the store on its own.
bool DebugPort::watched_store(std::uint32_t addr, bool write, const BlockTiming* block,
                              std::uint32_t& pc) {
    pc = faulting_store(addr, pc, block);
    if (const Watch* w = match_watch(addr, write)) {
        watch_hit_ = WatchHit{addr, w->kind, write, pc, true};
        return true;
    }
    watch_step_ = true;
    return false;
}

// Works on the pages of the watchpoints now in the list, so the list may change only between a
// call with false and one with true. An entry erased while its page is protected would leave that
// page closed to writes, as no later call would visit it.
void DebugPort::protect_watched(bool on) {
    watch_reads_off_ = !on;
    const std::uint32_t page = cpu_.page_size();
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
        // Starts at the page holding the first byte, which needs a power-of-two page size. With
        // 0x1000-byte pages, a watch on [0x20000FFE, 0x20001002) protects 0x20000000 and
        // 0x20001000.
        for (std::uint32_t p = w.lo & ~(page - 1); p < hi; p += page) {
            auto it = perms.emplace(p, std::uint32_t{UC_PROT_ALL}).first;
            it->second &= ~deny;
        }
    }
    for (const auto& [p, prot] : perms) {
        cpu_.protect(p, page, on ? prot : std::uint32_t{UC_PROT_ALL});
    }
}

bool DebugPort::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    const std::uint64_t hi = std::uint64_t{addr} + len;
    const bool sram = layout_.sram.contains(addr, len);
    const bool periph = layout_.peripherals.contains(addr, len) ||
                        layout_.private_peripheral_bus.contains(addr, len);
    // A zero length must not get through: the hook's last address, hi - 1, would fall below its
    // first, which Unicorn takes as a hook on every address.
    if (len == 0 || (!sram && !periph)) {
        return false;
    }
    protect_watched(false);
    // Whether the watch is paged is settled here, so changing precise_watchpoints later affects
    // only watchpoints added after that.
    Watch w{addr, static_cast<std::uint32_t>(hi), kind, 0,
            sram && kind != WatchKind::Read && precise_watchpoints};
    if (sram) {
        const int types = kind == WatchKind::Read    ? UC_HOOK_MEM_READ
                          : kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                                                     : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        uc_hook h = 0;
        // Unicorn's end address is inclusive, hence hi - 1.
        if (uc_hook_add(cpu_.uc(), &h, types, sram_hook, user, addr,
                        static_cast<std::uint64_t>(hi - 1)) == UC_ERR_OK) {
            w.hook = h;
        }
    }
    watches_.push_back(w);
    protect_watched(true);
    return true;
}

bool DebugPort::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.lo == addr && w.hi == addr + len && w.kind == kind;
    });
    if (it == watches_.end()) {
        return false;
    }
    // Opens the pages while the entry is still listed; the call after the erase protects again
    // only what the remaining watchpoints need, including a page they shared with this one.
    protect_watched(false);
    if (it->hook != 0) {
        uc_hook_del(cpu_.uc(), it->hook);
    }
    watches_.erase(it);
    protect_watched(true);
    return true;
}

// ---------------------------------------------------------------- memory

std::vector<std::uint8_t> DebugPort::read_memory(std::uint32_t addr, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (!cpu_.mem_read(addr, out.data(), n)) {
        throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X} failed", n, addr));
    }
    return out;
}

void DebugPort::write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (layout_.flash.contains(addr, bytes.size())) {
        // New code (a debugger programming flash): what was worked out from
        // the old goes, at both addresses the flash has.
        std::memcpy(cpu_.flash().data() + (addr - layout_.flash.base), bytes.data(), bytes.size());
        flash_changed(user);
        const auto n = static_cast<std::uint32_t>(bytes.size());
        cpu_.forget_translations(addr, addr + n);
        // The same offset in the alias: with flash at 0x08000000 and the alias at 0, a write to
        // 0x08000100 also drops the translations at 0x100.
        const std::uint32_t alias = addr - layout_.flash.base + layout_.boot_alias.base;
        cpu_.forget_translations(alias, alias + n);
        return;
    }
    if (!cpu_.mem_write(addr, bytes.data(), bytes.size())) {
        throw std::out_of_range(
            fmt::format("write of {} bytes at 0x{:08X} failed", bytes.size(), addr));
    }
}

}  // namespace tw
