#include "core/elf_image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <string_view>

namespace tw {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
struct ElfCloser {
    void operator()(Elf* e) const noexcept { elf_end(e); }
};

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The demangled name without its parameter list and qualifiers:
// "Lcd::put(char) const" -> "Lcd::put", "(anonymous namespace)::loop()" ->
// "(anonymous namespace)::loop". A name that is nothing but a parenthesis
// group stays whole.
std::string base_name(const std::string& demangled) {
    const auto close = demangled.rfind(')');
    if (close == std::string::npos) {
        return demangled;
    }
    // Only cv- and ref-qualifiers may follow the parameter list.
    std::string_view tail = std::string_view(demangled).substr(close + 1);
    for (std::string_view q : {" const", " volatile", " &&", " &"}) {
        while (tail.substr(0, q.size()) == q) {
            tail.remove_prefix(q.size());
        }
    }
    if (!tail.empty()) {
        return demangled;
    }
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (demangled[i] == ')') {
            ++depth;
        } else if (demangled[i] == '(' && --depth == 0) {
            return i == 0 ? demangled : demangled.substr(0, i);
        }
    }
    return demangled;
}

// The ELF header of a file the core can run: a 32-bit little-endian ARM
// executable.
GElf_Ehdr check_header(Elf* elf, const std::string& path) {
    GElf_Ehdr eh;
    if (gelf_getehdr(elf, &eh) == nullptr) {
        throw ElfError(fmt::format("'{}': unreadable ELF header (truncated?)", path));
    }
    if (gelf_getclass(elf) != ELFCLASS32 || eh.e_machine != EM_ARM) {
        throw ElfError(
            fmt::format("'{}' is not a 32-bit ARM ELF (machine {})", path, eh.e_machine));
    }
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        throw ElfError(
            fmt::format("'{}' is big-endian; the Cortex-M4 here is little-endian", path));
    }
    if (eh.e_type != ET_EXEC) {
        throw ElfError(fmt::format("'{}' is not an executable (ELF type {})", path, eh.e_type));
    }

    return eh;
}

}  // namespace

// The loadable segments, their bytes read from the file itself, so that a
// truncated file is reported rather than loaded short.
void ElfImage::read_segments(Elf* elf) {
    const std::string& path = path_;
    std::size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0) {
        throw ElfError(fmt::format("'{}': unreadable program headers", path));
    }
    std::size_t file_size = 0;
    char* raw = elf_rawfile(elf, &file_size);
    if (raw == nullptr) {
        throw ElfError(fmt::format("'{}': cannot read file contents", path));
    }
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) {
            throw ElfError(fmt::format("'{}': unreadable program header {}", path, i));
        }
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        if (ph.p_offset + ph.p_filesz > file_size) {
            throw ElfError(fmt::format("'{}' is truncated: segment {} needs bytes up to {} of {}",
                                       path, i, ph.p_offset + ph.p_filesz, file_size));
        }
        // A segment holds at most what it occupies (p_filesz <= p_memsz) and
        // lies inside the 32-bit address space.
        if (ph.p_filesz > ph.p_memsz) {
            throw ElfError(fmt::format("'{}': segment {} has {} bytes in the file but occupies {}",
                                       path, i, ph.p_filesz, ph.p_memsz));
        }
        constexpr std::uint64_t kTop = std::uint64_t{1} << 32;
        if (ph.p_paddr + ph.p_memsz > kTop || ph.p_vaddr + ph.p_memsz > kTop) {
            throw ElfError(
                fmt::format("'{}': segment {} runs past the top of the address space", path, i));
        }
        ElfSegment seg;
        seg.paddr = static_cast<std::uint32_t>(ph.p_paddr);
        seg.vaddr = static_cast<std::uint32_t>(ph.p_vaddr);
        seg.memsz = static_cast<std::uint32_t>(ph.p_memsz);
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        seg.executable = (ph.p_flags & PF_X) != 0;
        seg.writable = (ph.p_flags & PF_W) != 0;
        segments_.push_back(std::move(seg));
    }
    if (segments_.empty()) {
        throw ElfError(fmt::format("'{}' has no loadable segments", path));
    }
    // The bytes the file holds are programmed at their load addresses: two
    // segments whose bytes would land on the same address make no one image
    // (a linker refuses overlapping load addresses too).
    for (std::size_t a = 0; a < segments_.size(); ++a) {
        for (std::size_t b = a + 1; b < segments_.size(); ++b) {
            const auto& s = segments_[a];
            const auto& t = segments_[b];
            const std::uint64_t s_end = std::uint64_t{s.paddr} + s.bytes.size();
            const std::uint64_t t_end = std::uint64_t{t.paddr} + t.bytes.size();
            if (!s.bytes.empty() && !t.bytes.empty() && s.paddr < t_end && t.paddr < s_end) {
                throw ElfError(
                    fmt::format("'{}': two segments' bytes overlap at load address 0x{:08X}", path,
                                std::max(s.paddr, t.paddr)));
            }
        }
    }
}

// The sections, and the symbols of the symbol tables among them.
void ElfImage::read_sections(Elf* elf) {
    const std::string& path = path_;
    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
        throw ElfError(fmt::format("'{}': unreadable section names", path));
    }
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) {
            continue;
        }
        const char* nm = elf_strptr(elf, shstrndx, sh.sh_name);
        ElfSection s;
        s.name = nm ? nm : "";
        s.addr = static_cast<std::uint32_t>(sh.sh_addr);
        s.size = static_cast<std::uint32_t>(sh.sh_size);
        s.alloc = (sh.sh_flags & SHF_ALLOC) != 0;
        s.nobits = sh.sh_type == SHT_NOBITS;
        s.lma = s.addr;
        sections_.push_back(s);

        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) {
            continue;
        }
        const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) {
                continue;
            }
            const char* sname = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (sname == nullptr || *sname == '\0') {
                continue;
            }
            const int type = GELF_ST_TYPE(sym.st_info);
            const int bind = GELF_ST_BIND(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE) {
                continue;
            }
            ElfSymbol es;
            es.name = sname;
            es.demangled = demangle(sname);
            es.value = static_cast<std::uint32_t>(sym.st_value);
            es.size = static_cast<std::uint32_t>(sym.st_size);
            es.function = type == STT_FUNC;
            es.object = type == STT_OBJECT;
            es.weak = bind == STB_WEAK;
            es.global = bind == STB_GLOBAL;
            symbols_.push_back(std::move(es));
        }
    }
}

// Sections' load addresses, and the symbols by name and functions by address.
void ElfImage::index() {
    // Load addresses of sections come from the segments that hold them.
    for (auto& s : sections_) {
        for (const auto& seg : segments_) {
            if (s.alloc && s.addr >= seg.vaddr && s.addr < seg.vaddr + seg.memsz) {
                s.lma = seg.paddr + (s.addr - seg.vaddr);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const auto& s = symbols_[i];
        // Global definitions win over local ones of the same name.
        auto put = [&](const std::string& key) {
            auto it = by_name_.find(key);
            if (it == by_name_.end() || (!symbols_[it->second].global && s.global)) {
                by_name_[key] = i;
            }
        };
        put(s.name);
        put(s.demangled);
        put(base_name(s.demangled));
        if (s.function) {
            const std::uint32_t a = s.value & ~1u;
            auto it = functions_by_addr_.find(a);
            // Prefer the strong, global name at an address (weak aliases of
            // the default handler share its address).
            if (it == functions_by_addr_.end() || (symbols_[it->second].weak && !s.weak) ||
                (!symbols_[it->second].global && s.global && !s.weak)) {
                functions_by_addr_[a] = i;
            }
        }
    }
}

ElfImage ElfImage::load(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw ElfError("libelf initialisation failed");
    }
    // Opened without waiting (a FIFO would block until a writer came), and
    // only a regular file is read (a FIFO or a device never ends).
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        throw ElfError(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ElfError(fmt::format("'{}' is not a regular file", path));
    }
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        throw ElfError(fmt::format("'{}' is not an ELF file", path));
    }
    const GElf_Ehdr eh = check_header(elf.get(), path);
    ElfImage img;
    img.path_ = path;
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);
    img.read_segments(elf.get());
    img.read_sections(elf.get());
    img.index();
    return img;
}

std::optional<ElfSymbol> ElfImage::find(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
        return std::nullopt;
    }
    return symbols_[it->second];
}

std::uint32_t ElfImage::address_of(const std::string& name) const {
    auto s = find(name);
    if (!s) {
        throw ElfError(fmt::format("symbol '{}' not found in '{}'", name, path_));
    }
    return s->value;
}

std::string ElfImage::describe(std::uint32_t addr) const {
    const std::uint32_t a = addr & ~1u;
    auto it = functions_by_addr_.upper_bound(a);
    if (it != functions_by_addr_.begin()) {
        --it;
        const auto& s = symbols_[it->second];
        const std::uint32_t start = s.value & ~1u;
        if (a >= start && (a < start + s.size || (s.size == 0 && a == start))) {
            const std::string nm = base_name(s.demangled);
            return a == start ? nm : fmt::format("{}+0x{:x}", nm, a - start);
        }
    }
    return fmt::format("0x{:08X}", addr);
}

const ElfSection* ElfImage::section(const std::string& name) const {
    for (const auto& s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace tw
