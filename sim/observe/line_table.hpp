#pragma once
// An image's line table (DWARF .debug_line, read with elfutils' libdw):
// which source line each address of its code belongs to. An image built
// without -g has none: every lookup then finds nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw {

class LineTable {
public:
    struct Line {
        std::uint32_t file = 0;  // index into files()
        std::uint32_t line = 0;
    };

    // Reads the table of the ELF file at `path`, keeping the rows whose
    // code lies in one of `code` ([lo, hi): the image's executable
    // segments; rows of code the linker discarded sit at 0); throws
    // std::runtime_error when the file cannot be opened.
    LineTable(const std::string& path,
              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& code);

    // The line of the code at `addr`, if the table has it.
    std::optional<Line> find(std::uint32_t addr) const;
    // Every line the table names, each once, by file then line.
    const std::vector<Line>& lines() const noexcept { return lines_; }
    const std::vector<std::string>& files() const noexcept { return files_; }
    // "delay.cpp:30" (the file without its directory).
    std::string describe(std::uint32_t addr) const;
    // Where the function whose code starts at `start` is defined (its
    // DWARF subprogram's declaration), if the table's DWARF says.
    std::optional<Line> function_at(std::uint32_t start) const;
    std::string describe_function(std::uint32_t start) const;

private:
    template <class InCode>
    void read_functions(void* cu_die, std::map<std::string, std::uint32_t>& file_ids,
                        const InCode& in_code);
    struct Range {
        std::uint32_t lo, hi;  // [lo, hi)
        Line line;
    };
    std::vector<Range> ranges_;  // by address, not overlapping
    std::vector<std::pair<std::uint32_t, Line>> functions_;  // by start address
    std::vector<Line> lines_;
    std::vector<std::string> files_;
};

}  // namespace tw
