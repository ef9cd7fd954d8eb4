#pragma once
// Waveforms of the board's signals as a VCD file (GTKWave, PulseView,
// Surfer): the STEP and DIR lines, the USART2 lines, the encoder channels,
// the Nucleo's LED LD2 and button B1 and the expander's eight outputs that
// drive the LCD.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "board.hpp"

namespace tw {

class VcdWriter {
public:
    // Throws std::runtime_error if the file cannot be written.
    VcdWriter(Board& board, const std::string& path);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    std::uint64_t changes() const noexcept { return changes_; }

private:
    void change(int signal, bool level);

    Board& board_;
    std::ofstream out_;
    std::vector<std::string> ids_;
    std::vector<int> last_;
    Cycles last_time_ = kNever;
    std::uint64_t changes_ = 0;
};

}  // namespace tw
