/*
 * Reads the DWARF data once, in the constructor, into sorted vectors of address ranges, function
 * starts and distinct lines; lookups are then binary searches that need neither the file nor
 * libdw. Each compilation unit gives its line rows first and its functions second. Both go through
 * one map from path to index, so a source file has the same index wherever it is named.
 */
#include "observe/line_table.hpp"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <stdexcept>
#include <utility>

namespace tw {

namespace {

// The file descriptor and the DWARF handle, closed in the right order.
struct DwarfFile {
    int fd = -1;
    Dwarf* dw = nullptr;
    explicit DwarfFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
        // A throw from here skips the destructor, which is fine as no descriptor is open yet.
        if (fd < 0) {
            throw std::runtime_error(fmt::format("cannot open '{}' for its line table", path));
        }
        dw = dwarf_begin(fd, DWARF_C_READ);
    }
    ~DwarfFile() {
        // The handle goes before the descriptor, because libdw may read through it until
        // dwarf_end(). The handle is null when dwarf_begin() failed, and then only the descriptor
        // is left to close.
        if (dw != nullptr) {
            dwarf_end(dw);
        }
        ::close(fd);
    }
    // A copy would end the same handle and close the same descriptor a second time.
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;
};

}  // namespace

LineTable::LineTable(const std::string& path,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& code) {
    DwarfFile f(path);
    if (f.dw == nullptr) {
        return;  // no DWARF: no lines
    }
    const auto in_code = [&](std::uint32_t a) {
        return std::any_of(code.begin(), code.end(),
                           [a](const auto& w) { return a >= w.first && a < w.second; });
    };
    std::map<std::string, std::uint32_t> file_ids;
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    // `next` receives the offset of the following unit and `header` the size of this unit's
    // header, so the unit's DIE lies at off + header. A nonzero result, at the end or on an error,
    // ends the loop.
    while (dwarf_nextcu(f.dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* rows = nullptr;
        std::size_t n = 0;
        if (dwarf_offdie(f.dw, off + header, &cu) != nullptr &&
            dwarf_getsrclines(&cu, &rows, &n) == 0) {
            for (std::size_t i = 0; i + 1 < n; ++i) {
                Dwarf_Line* row = dwarf_onesrcline(rows, i);
                Dwarf_Line* after = dwarf_onesrcline(rows, i + 1);
                bool end = false;
                Dwarf_Addr lo = 0, hi = 0;
                int line = 0;
                if (row == nullptr || after == nullptr || dwarf_lineendsequence(row, &end) != 0 ||
                    end || dwarf_lineaddr(row, &lo) != 0 || dwarf_lineaddr(after, &hi) != 0 ||
                    dwarf_lineno(row, &line) != 0 || hi <= lo || line <= 0) {
                    continue;
                }
                const char* src = dwarf_linesrc(row, nullptr, nullptr);
                if (src == nullptr || !in_code(static_cast<std::uint32_t>(lo))) {
                    continue;
                }
                // The size of files_ is the index a new path is about to get; for a known path
                // emplace() changes nothing and returns the old index.
                const auto [it, fresh] =
                    file_ids.emplace(src, static_cast<std::uint32_t>(files_.size()));
                if (fresh) {
                    files_.emplace_back(src);
                }
                ranges_.push_back(Range{static_cast<std::uint32_t>(lo),
                                        static_cast<std::uint32_t>(hi),
                                        Line{it->second, static_cast<std::uint32_t>(line)}});
            }
            read_functions(&cu, file_ids, in_code);
        }
        off = next;
    }
    // Units need not come in address order, and find() and function_at() search these two vectors
    // by bisection.
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.lo < b.lo; });
    std::sort(functions_.begin(), functions_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& r : ranges_) {
        lines_.push_back(r.line);
    }
    // One line often has several ranges; sorting brings its repeats together, as unique() removes
    // only neighbours.
    std::sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    lines_.erase(std::unique(lines_.begin(), lines_.end(),
                             [](const Line& a, const Line& b) {
                                 return a.file == b.file && a.line == b.line;
                             }),
                 lines_.end());
}

// The functions a compilation unit defines: where each one's code starts,
// and the file and line of its declaration.
template <class InCode>
void LineTable::read_functions(void* cu_die, std::map<std::string, std::uint32_t>& file_ids,
                               const InCode& in_code) {
    // dwarf_getfuncs() takes a plain function pointer and one void pointer, so the lambda can
    // capture nothing and gets its state through this struct.
    struct Ctx {
        LineTable* self;
        std::map<std::string, std::uint32_t>* ids;
        const InCode* in_code;
    } ctx{this, &file_ids, &in_code};
    const auto each = [](Dwarf_Die* die, void* arg) -> int {
        auto& c = *static_cast<Ctx*>(arg);
        Dwarf_Addr lo = 0;
        int line = 0;
        const char* file = dwarf_decl_file(die);
        // A DIE without a start address, such as a mere declaration, is passed over here.
        if (dwarf_lowpc(die, &lo) == 0 && file != nullptr && dwarf_decl_line(die, &line) == 0 &&
            line > 0 && (*c.in_code)(static_cast<std::uint32_t>(lo))) {
            const auto [it, fresh] =
                c.ids->emplace(file, static_cast<std::uint32_t>(c.self->files_.size()));
            if (fresh) {
                c.self->files_.emplace_back(file);
            }
            c.self->functions_.emplace_back(static_cast<std::uint32_t>(lo),
                                            Line{it->second, static_cast<std::uint32_t>(line)});
        }
        return DWARF_CB_OK;
    };
    dwarf_getfuncs(static_cast<Dwarf_Die*>(cu_die), each, &ctx, 0);
}

std::optional<LineTable::Line> LineTable::function_at(std::uint32_t start) const {
    const auto it = std::lower_bound(functions_.begin(), functions_.end(), start,
                                     [](const auto& f, std::uint32_t a) { return f.first < a; });
    // Only the exact start matches; an address further inside the function finds nothing.
    if (it == functions_.end() || it->first != start) {
        return std::nullopt;
    }
    return it->second;
}

std::string LineTable::describe_function(std::uint32_t start) const {
    const auto l = function_at(start);
    // Without a declaration, the line of the first instruction is used, or an empty string if that
    // is unknown too.
    if (!l) {
        return describe(start);
    }
    const std::string& file = files_[l->file];
    const auto slash = file.rfind('/');
    return fmt::format("{}:{}", slash == std::string::npos ? file : file.substr(slash + 1), l->line);
}

std::optional<LineTable::Line> LineTable::find(std::uint32_t addr) const {
    const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                                     [](std::uint32_t a, const Range& r) { return a < r.lo; });
    if (it == ranges_.begin()) {
        return std::nullopt;
    }
    const Range& r = *(it - 1);
    // The last range that starts at or below addr may end before it: addr is then in a gap between
    // ranges.
    if (addr >= r.hi) {
        return std::nullopt;
    }
    return r.line;
}

std::string LineTable::describe(std::uint32_t addr) const {
    const auto l = find(addr);
    if (!l) {
        return {};
    }
    const std::string& file = files_[l->file];
    const auto slash = file.rfind('/');
    return fmt::format("{}:{}", slash == std::string::npos ? file : file.substr(slash + 1), l->line);
}

}  // namespace tw
