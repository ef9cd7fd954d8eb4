/*
 * Builds a list of address ranges, one per start address, from an image's function symbols and
 * finds the range that holds an address by binary search.
 */
#include "observe/function_map.hpp"

#include <algorithm>
#include <map>

namespace tw {

FunctionMap::FunctionMap(const ElfImage& image) {
    // One symbol per address: a strong one before a weak alias, a global
    // one before a local one.
    std::map<std::uint32_t, const ElfSymbol*> by_addr;
    for (const auto& s : image.symbols()) {
        if (!s.function) {
            continue;
        }
        // Bit 0 of a Thumb function symbol marks the instruction set, so 0x08000101 stands for
        // code at 0x08000100.
        const std::uint32_t a = s.value & ~1u;
        auto [it, fresh] = by_addr.emplace(a, &s);
        if (fresh) {
            continue;
        }
        const ElfSymbol& old = *it->second;
        if ((old.weak && !s.weak) || (!old.global && s.global && !s.weak) ||
            (old.size == 0 && s.size != 0 && s.weak == old.weak)) {
            it->second = &s;
        }
    }
    // The map iterates by ascending address, which leaves functions_ in the order find() needs.
    for (const auto& [a, s] : by_addr) {
        functions_.push_back(FunctionInfo{s->name, image.describe(a), a, s->size});
    }
}

int FunctionMap::find(std::uint32_t addr) const noexcept {
    const auto it = std::upper_bound(
        functions_.begin(), functions_.end(), addr,
        [](std::uint32_t a, const FunctionInfo& f) { return a < f.start; });
    if (it == functions_.begin()) {
        return -1;
    }
    const auto& f = *(it - 1);
    // A symbol of size 0 still covers its first halfword, so a lookup of its start succeeds.
    if (addr - f.start < std::max<std::uint32_t>(f.size, 2u)) {
        return static_cast<int>(it - 1 - functions_.begin());
    }
    return -1;
}

}  // namespace tw
