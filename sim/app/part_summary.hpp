#pragma once
// The end-of-run summary's lines about the board's parts: what the motor,
// the shaft and the display did (for a board that has them), then a line
// for every other part of the board file with what it saw.
#include <string>
#include <vector>

#include "board/board.hpp"

namespace tw {

std::vector<std::string> part_lines(Board& board);

}  // namespace tw
