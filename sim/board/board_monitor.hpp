#pragma once
// The board's own monitor commands for the debugger (what the core does
// not know: the parts and the logs of the chip's blocks).
//   monitor i2c [N]   I2C1's transaction log: counts, the last N (10)
//                     transactions and the one in progress
#include <optional>
#include <string>

namespace tw {

class Board;

// What the board says to a monitor command, or nullopt for one it does not
// have.
std::optional<std::string> board_monitor(Board& board, const std::string& command);
// One line of help per command.
std::string board_monitor_help();

}  // namespace tw
