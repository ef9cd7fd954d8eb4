#pragma once
// Waveforms of the board's signals as a VCD file (GTKWave, PulseView,
// Surfer): the STEP and DIR lines, the USART2 lines, the encoder channels
// and the expander's eight outputs that drive the LCD.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board.hpp"

namespace tw {

class VcdWriter {
public:
    // Writes to `out` (a file or standard output), which must outlive the
    // writer.
    VcdWriter(Board& board, std::ostream& out);
    // finish() unless it ran.
    ~VcdWriter();
    // Ends the waveforms at the present time and flushes; false if the
    // output could not be written.
    bool finish();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    std::uint64_t changes() const noexcept { return changes_; }

private:
    void change(int signal, bool level);

    Board& board_;
    std::ostream& out_;
    bool finished_ = false;
    std::vector<std::string> ids_;
    std::vector<int> last_;
    Cycles last_time_ = kNever;
    std::uint64_t changes_ = 0;
};

}  // namespace tw
