// Fuzz target: the board file parser on arbitrary text.
//
// A file either describes a board or is refused with one line that starts
// with the file's name and a line number; nothing else may escape. A board
// it accepts (without parts outside the board: those would start or reach
// processes) is one the board can be built as and run a little.
#include <cstdint>
#include <memory>
#include <string>

#include "board/board.hpp"
#include "board/board_file.hpp"
#include "core/elf_image.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tw;

constexpr const char* kFile = "fuzz.yaml";

bool names_file_and_line(const std::string& m) {
    const std::string head = std::string(kFile) + ":";
    if (m.rfind(head, 0) != 0) {
        return false;
    }
    std::size_t i = head.size();
    const std::size_t digits = i;
    while (i < m.size() && m[i] >= '0' && m[i] <= '9') {
        ++i;
    }
    return i > digits && i < m.size() && m[i] == ':' && tw::fuzz::one_line(m);
}

const ElfImage& image() {
    static const ElfImage i = ElfImage::load(TARNWICK_ELF);
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    BoardDescription d;
    try {
        d = parse_board_file(text, kFile);
    } catch (const BoardFileError& e) {
        FUZZ_CHECK(names_file_and_line(e.what()),
                   std::string("a refusal without FILE:LINE on one line: ") + e.what());
        return 0;
    }
    if (!d.externals.empty()) {
        return 0;
    }
    BoardOptions o;
    o.board_file = std::make_shared<const BoardDescription>(std::move(d));
    Board b(image(), o);
    b.run_for(from_ms(2));
    return 0;
}
