#pragma once
// An ARM executable as the board loads it: the loadable segments at their
// physical (load) addresses, the entry point and the symbol table with C++
// names demangled.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct Elf;  // libelf's

namespace tw {

// Bad input: a missing, truncated or unsuitable file.
class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSegment {
    std::uint32_t paddr = 0;  // where the bytes are programmed (flash for .data's image)
    std::uint32_t vaddr = 0;  // where the code expects them at run time
    std::uint32_t memsz = 0;
    std::vector<std::uint8_t> bytes;  // filesz bytes; the rest up to memsz is zero
    bool executable = false;
    bool writable = false;
};

struct ElfSection {
    std::string name;
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    std::uint32_t lma = 0;
    bool alloc = false;
    bool nobits = false;  // .bss-like: occupies no file space
};

struct ElfSymbol {
    std::string name;       // as in the file (mangled for C++)
    std::string demangled;  // readable form ("stepper_init(unsigned long)")
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    bool function = false;
    bool object = false;
    bool weak = false;
    bool global = false;
};

class ElfImage {
public:
    // Throws ElfError with a one-line reason.
    static ElfImage load(const std::string& path);

    std::uint32_t entry() const noexcept { return entry_; }
    const std::vector<ElfSegment>& segments() const noexcept { return segments_; }
    const std::vector<ElfSection>& sections() const noexcept { return sections_; }
    const std::vector<ElfSymbol>& symbols() const noexcept { return symbols_; }
    const std::string& path() const noexcept { return path_; }

    // Looks a symbol up by its exact name, by its demangled name, or by the
    // demangled name without parameters ("stepper_init").
    std::optional<ElfSymbol> find(const std::string& name) const;
    // Address of a symbol; throws ElfError if absent.
    std::uint32_t address_of(const std::string& name) const;
    // The function containing an address ("Default_Handler+0x2"), or hex.
    std::string describe(std::uint32_t addr) const;
    const ElfSection* section(const std::string& name) const;

private:
    void read_segments(::Elf* elf);
    void read_sections(::Elf* elf);
    void index();

    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
    std::map<std::string, std::size_t> by_name_;
    std::map<std::uint32_t, std::size_t> functions_by_addr_;
};

}  // namespace tw
