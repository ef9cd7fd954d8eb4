// Fuzz target: the ELF loader on arbitrary bytes.
//
// Every input either loads or is refused with an ElfError whose message is
// one line; nothing else may escape, and nothing may crash or hang. An image
// that loads is one the board can place: each segment's file bytes fit in
// its memory size (a segment cannot hold more than it occupies), no segment
// runs past the top of the 32-bit address space, and every symbol can be
// found again by its own name. Loading the same bytes twice gives the same
// image. The board then programs it or refuses it with one line (a segment
// outside flash and SRAM); what it programs is the file's bytes at their
// load addresses, and the core runs from there for a few microseconds
// without the simulator failing, whatever the code does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "chip/stm32f411.hpp"
#include "core/elf_image.hpp"
#include "core/machine.hpp"
#include "fuzz_check.hpp"

namespace {

using tw::ElfError;
using tw::ElfImage;
using tw::from_us;
using tw::Machine;

// The loader reads a path; the input lives in an anonymous in-memory file.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("fuzz-input.elf", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0, "memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    const std::string& fill(const std::uint8_t* data, std::size_t size) {
        FUZZ_CHECK(::ftruncate(fd_, 0) == 0, "truncate the input file");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0, "write the input file");
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

struct Outcome {
    bool loaded = false;
    std::string error;
    std::optional<ElfImage> image;
};

Outcome load(const std::string& path) {
    Outcome o;
    try {
        o.image = ElfImage::load(path);
        o.loaded = true;
    } catch (const ElfError& e) {
        o.error = e.what();
    }
    // Any other exception escapes and aborts the target: the front end would
    // report it as an internal error instead of a clear refusal.
    return o;
}

bool same_image(const ElfImage& a, const ElfImage& b) {
    if (a.entry() != b.entry() || a.segments().size() != b.segments().size() ||
        a.symbols().size() != b.symbols().size() || a.sections().size() != b.sections().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.segments().size(); ++i) {
        const auto& s = a.segments()[i];
        const auto& t = b.segments()[i];
        if (s.paddr != t.paddr || s.vaddr != t.vaddr || s.memsz != t.memsz || s.bytes != t.bytes) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.symbols().size(); ++i) {
        if (a.symbols()[i].name != b.symbols()[i].name ||
            a.symbols()[i].value != b.symbols()[i].value) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    const std::string& path = file.fill(data, size);

    const Outcome first = load(path);
    if (!first.loaded) {
        FUZZ_CHECK(tw::fuzz::one_line(first.error), "refusal is not one line: " + first.error);
        return 0;
    }
    const ElfImage& img = *first.image;

    FUZZ_CHECK(!img.segments().empty(), "an image without loadable segments was accepted");
    for (const auto& seg : img.segments()) {
        FUZZ_CHECK(seg.bytes.size() <= seg.memsz, "a segment has more file bytes than memory");
        FUZZ_CHECK(std::uint64_t{seg.paddr} + seg.memsz <= (std::uint64_t{1} << 32),
                   "a segment's load address range wraps past 4 GiB");
        FUZZ_CHECK(std::uint64_t{seg.vaddr} + seg.memsz <= (std::uint64_t{1} << 32),
                   "a segment's run-time address range wraps past 4 GiB");
    }
    for (const auto& sym : img.symbols()) {
        FUZZ_CHECK(!sym.name.empty(), "a symbol without a name was kept");
        const auto found = img.find(sym.name);
        FUZZ_CHECK(found.has_value(), "symbol '" + sym.name + "' cannot be found by its name");
        FUZZ_CHECK(!img.describe(sym.value).empty(), "an address is described as nothing");
    }
    FUZZ_CHECK(!img.describe(img.entry()).empty(), "the entry point is described as nothing");
    for (const auto& sec : img.sections()) {
        FUZZ_CHECK(img.section(sec.name) != nullptr, "a section cannot be found by its name");
    }

    const Outcome second = load(path);
    FUZZ_CHECK(second.loaded && same_image(img, *second.image),
               "the same bytes loaded twice give different images");

    // One core for the whole run: loading resets its memory and registers.
    static Machine machine{tw::stm32f411::kCoreLayout};
    try {
        machine.load(img);
    } catch (const ElfError& e) {
        FUZZ_CHECK(tw::fuzz::one_line(e.what()),
                   std::string("the board's refusal is not one line: ") + e.what());
        return 0;
    }
    for (const auto& seg : img.segments()) {
        if (!seg.bytes.empty()) {
            FUZZ_CHECK(machine.read_memory(seg.paddr, seg.bytes.size()) == seg.bytes,
                       "the board did not program a segment's bytes at its load address");
        }
    }
    try {
        machine.run_for(from_us(20));
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, std::string("the simulator failed running the image: ") + e.what());
    }
    return 0;
}
