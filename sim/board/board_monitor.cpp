#include "board/board_monitor.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "board/board.hpp"
#include "chip/i2c.hpp"

namespace tw {

namespace {

std::string transaction_line(const I2cTransaction& t) {
    std::string s = fmt::format("{:.6f} s", to_seconds(t.start));
    if (!t.address_sent) {
        s += "  (no address)";
    } else {
        s += fmt::format("  0x{:02X} {}{}", t.address_byte >> 1,
                         (t.address_byte & 1u) != 0 ? "read " : "write",
                         t.address_acked ? "" : " NACK");
    }
    s += fmt::format("  {} byte(s)", t.data.size());
    for (const auto& b : t.data) {
        s += fmt::format(" {:02X}{}", b.value, b.acked ? "" : "(NACK)");
    }
    switch (t.end) {
        case I2cTransaction::End::Open:
            s += "  ...";
            break;
        case I2cTransaction::End::Stop:
            s += "  stop";
            break;
        case I2cTransaction::End::RepeatedStart:
            s += "  repeated start";
            break;
        case I2cTransaction::End::ArbitrationLost:
            s += "  arbitration lost";
            break;
        case I2cTransaction::End::Disabled:
            s += "  disabled";
            break;
    }
    return s;
}

std::string i2c_log(Board& board, std::size_t last) {
    const I2cController& i2c = board.i2c1();
    const auto& log = i2c.transactions();
    const auto& st = i2c.stats();
    std::string text = fmt::format(
        "{}: {} transaction(s) started, {} in the log (its first {} are kept{}), {} byte(s), "
        "{} NACK(s)",
        i2c.name(), st.transactions, log.size(), I2cController::kLogLimit,
        i2c.log_dropped() != 0 ? fmt::format("; {} more not kept", i2c.log_dropped()) : "",
        st.bytes, st.nacks);
    const std::size_t from = log.size() > last ? log.size() - last : 0;
    for (std::size_t i = from; i < log.size(); ++i) {
        text += "\n  " + transaction_line(log[i]);
    }
    if (const I2cTransaction* open = i2c.current()) {
        text += "\n  " + transaction_line(*open);
    }
    return text;
}

}  // namespace

std::optional<std::string> board_monitor(Board& board, const std::string& command) {
    if (command == "i2c" || command.rfind("i2c ", 0) == 0) {
        std::size_t last = 10;
        if (command.size() > 4) {
            const std::string arg = command.substr(4);
            char* end = nullptr;
            const unsigned long n = std::strtoul(arg.c_str(), &end, 10);
            if (arg.empty() || *end != '\0' || arg[0] == '-' || n > I2cController::kLogLimit) {
                return fmt::format("monitor i2c: '{}' is not a count of transactions (0 to {})",
                                   arg, I2cController::kLogLimit);
            }
            last = n;
        }
        return i2c_log(board, last);
    }
    return std::nullopt;
}

std::string board_monitor_help() {
    return "monitor i2c [N]         I2C1's transaction log: counts and the last N (10) "
           "transactions";
}

}  // namespace tw
