#pragma once
// The console as the user sees it: everything the firmware sends to the
// host in one stream, in time order: the bytes the serial terminal(s) on
// the console USART(s) receive (at the sampling point of each stop bit),
// what it writes to ITM stimulus port 0, and what it writes through
// semihosting. Checks on the console (--expect-uart, --fail-uart), the
// live view, the summary and --serial read this stream.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace tw {

class ConsoleLog {
public:
    enum class Source : std::uint8_t { Usart, Itm, Semihosting };
    struct Byte {
        Picoseconds time = 0;
        char value = 0;
        Source source = Source::Usart;
    };

    void add(Source source, std::string_view bytes, Picoseconds time);
    const std::vector<Byte>& bytes() const noexcept { return bytes_; }
    std::string text() const;
    // Bytes from a source other than the first console USART.
    bool mixed() const noexcept { return mixed_; }
    void on_byte(std::function<void(const Byte&)> listener) {
        listeners_.push_back(std::move(listener));
    }

private:
    std::vector<Byte> bytes_;
    std::vector<std::function<void(const Byte&)>> listeners_;
    bool mixed_ = false;

    friend class Board;
    void note_mixed() noexcept { mixed_ = true; }
};

const char* source_name(ConsoleLog::Source s) noexcept;

}  // namespace tw
