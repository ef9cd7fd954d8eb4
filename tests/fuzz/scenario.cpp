// Fuzz target: the scenario file parser on arbitrary text.
//
// A file either gives scenarios or is refused with one line that starts
// with the file's name and a line number; nothing else may escape. An
// accepted scenario is one the board can run: a name, a time the board can
// simulate, every step and every check's window inside that time, a pin
// check on a pin the chip has, an LCD row the display has. Its stimuli are
// then applied to a board that runs a little after each: none may crash
// or hang it (a speed or a time that is not finite would).
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "board/board.hpp"
#include "board/scenario.hpp"
#include "core/elf_image.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tw;

constexpr const char* kFile = "fuzz.yaml";

// "fuzz.yaml:LINE: ..." on one line.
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

// One board for the whole run (making one per input would dominate the
// time); each accepted scenario's stimuli are applied to it in turn.
Board& board() {
    static const ElfImage image = ElfImage::load(TARNWICK_ELF);
    static const std::unique_ptr<Board> b = std::make_unique<Board>(image);
    return *b;
}

void check_accepted(const Scenario& s) {
    FUZZ_CHECK(!s.name.empty(), "a scenario without a name");
    FUZZ_CHECK(std::isfinite(s.time_s) && s.time_s > 0 && s.time_s <= kMaxRunSeconds &&
                   from_seconds(s.time_s) >= 1,
               "a scenario time the board cannot simulate");
    const Picoseconds end = from_seconds(s.time_s);
    for (const auto& st : s.stimuli) {
        FUZZ_CHECK(st.at <= end, "a stimulus after the scenario's end");
        FUZZ_CHECK(static_cast<bool>(st.apply), "a stimulus that does nothing");
    }
    for (const auto& c : s.checks) {
        FUZZ_CHECK(c.from <= end, "a check that starts after the scenario's end");
        if (c.deadline) {
            FUZZ_CHECK(*c.deadline >= c.from && *c.deadline <= end,
                       "a check's deadline outside its scenario");
        }
        if (c.kind == Check::Kind::Pin) {
            FUZZ_CHECK(c.pin >= 0 && c.pin <= 15 && std::string("ABCDEH").find(c.port) !=
                                                        std::string::npos,
                       "a pin check on a pin the chip does not have");
        }
        if (c.kind == Check::Kind::LcdText) {
            FUZZ_CHECK(c.row >= -1 && c.row <= 3, "an LCD row the display does not have");
        }
        if (c.kind == Check::Kind::Counter) {
            FUZZ_CHECK(std::isfinite(c.value), "a counter compared with a value not finite");
        }
    }
    Board& b = board();
    for (const auto& st : s.stimuli) {
        st.apply(b);
        b.run_for(from_us(200));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& s : parse_scenarios(text, kFile)) {
            check_accepted(s);
        }
    } catch (const ScenarioError& e) {
        FUZZ_CHECK(names_file_and_line(e.what()),
                   std::string("a refusal without FILE:LINE on one line: ") + e.what());
    }
    return 0;
}
