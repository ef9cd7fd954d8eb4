#include "board/console.hpp"

namespace tw {

void ConsoleLog::add(Source source, std::string_view bytes, Picoseconds time) {
    mixed_ = mixed_ || source != Source::Usart;
    for (const char c : bytes) {
        bytes_.push_back(Byte{time, c, source});
        for (const auto& l : listeners_) {
            l(bytes_.back());
        }
    }
}

std::string ConsoleLog::text() const {
    std::string out;
    out.reserve(bytes_.size());
    for (const auto& b : bytes_) {
        out.push_back(b.value);
    }
    return out;
}

const char* source_name(ConsoleLog::Source s) noexcept {
    switch (s) {
        case ConsoleLog::Source::Usart:
            return "usart";
        case ConsoleLog::Source::Itm:
            return "itm";
        case ConsoleLog::Source::Semihosting:
            return "semihosting";
    }
    return "usart";
}

}  // namespace tw
