#pragma once
// Stimuli given by hand to a running board, at the present simulated time:
// the debugger's monitor commands and the live view's keys. They do what
// the scenario steps of the same names do, and each is recorded with the
// injected faults (the report's injected_faults).
//
//   button press | release | click [SECONDS]   B1 held, let go, or pressed
//                                              for SECONDS (0.1 s)
//   encoder-rpm N                              the encoder's shaft at N rpm
//   sda-low SECONDS                            SDA held low on the display bus
//   reset-pin                                  NRST pressed (the chip reboots
//                                              what flash holds)
//   expander present | absent | nack           the LCD's port expander
#include <optional>
#include <string>
#include <string_view>

#include "board/board.hpp"

namespace tw {

struct HandStimulus {
    bool applied = false;  // false: the command's values were refused
    std::string text;      // what was done, or why not (one line)
};

// Applies `command` ("button click 0.2") to the board; nullopt when it is
// not a stimulus at all. `by` goes into the record ("by the debugger").
std::optional<HandStimulus> hand_stimulus(Board& board, std::string_view command,
                                          const std::string& by);

// The commands, one a line, for a help text.
std::string hand_stimuli_help(std::string_view prefix);

}  // namespace tw
