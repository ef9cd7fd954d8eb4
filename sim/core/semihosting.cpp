#include "core/semihosting.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/machine.hpp"

namespace tw {

namespace {

constexpr std::uint32_t kFail = 0xFFFFFFFFu;  // -1
constexpr std::uint32_t kEnoent = 2, kEbadf = 9, kEfault = 14;
// How much of each stream the report keeps.
constexpr std::size_t kKeep = 64 * 1024;

bool console_handle(std::uint32_t h) {
    return h <= 2;
}

}  // namespace

std::uint32_t Semihosting::word(std::uint32_t addr) {
    return m_.read_u32(addr);
}

void Semihosting::output(int stream, std::string_view text) {
    std::string& keep = stream == 2 ? err_ : out_;
    if (keep.size() < kKeep) {
        keep.append(text.substr(0, kKeep - keep.size()));
    }
    for (const auto& l : listeners_) {
        l(stream, text);
    }
}

std::optional<int> Semihosting::call() {
    ++calls_;
    const std::uint32_t number = m_.reg(0), param = m_.reg(1);
    std::uint32_t result = kFail;
    try {
        result = op(number, param);
    } catch (const std::out_of_range&) {
        errno_ = kEfault;  // a parameter block outside memory
        result = kFail;
    }
    if (exit_) {
        return exit_->status;
    }
    m_.set_reg(0, result);
    return std::nullopt;
}

std::uint32_t Semihosting::op(std::uint32_t number, std::uint32_t param) {
    switch (number) {
        case kOpen: {
            // [name, mode, length of the name]
            const std::uint32_t name = word(param), mode = word(param + 4), len = word(param + 8);
            const auto bytes = m_.read_memory(name, std::min<std::uint32_t>(len, 256));
            if (std::string(bytes.begin(), bytes.end()) != ":tt" || mode > 11) {
                errno_ = kEnoent;
                return kFail;
            }
            return mode < 4 ? 0u : mode < 8 ? 1u : 2u;
        }
        case kClose:
            if (!console_handle(word(param))) {
                errno_ = kEbadf;
                return kFail;
            }
            return 0;
        case kWriteC: {
            const auto c = m_.read_memory(param, 1);
            output(1, std::string_view(reinterpret_cast<const char*>(c.data()), 1));
            return 0;
        }
        case kWrite0: {
            std::string text;
            for (std::uint32_t a = param; text.size() < kMaxWrite; ++a) {
                const auto c = m_.read_memory(a, 1);
                if (c[0] == 0) {
                    break;
                }
                text.push_back(static_cast<char>(c[0]));
            }
            output(1, text);
            return 0;
        }
        case kWrite: {
            const std::uint32_t h = word(param), buf = word(param + 4), len = word(param + 8);
            if (h != 1 && h != 2) {
                errno_ = kEbadf;
                return len;
            }
            const auto n = std::min<std::size_t>(len, kMaxWrite);
            const auto bytes = m_.read_memory(buf, n);
            output(static_cast<int>(h == 2 ? 2 : 1),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            return static_cast<std::uint32_t>(len - n);
        }
        case kRead: {
            const std::uint32_t h = word(param), len = word(param + 8);
            if (!console_handle(h)) {
                errno_ = kEbadf;
                return kFail;
            }
            return len;  // at the end of the input: nothing read
        }
        case kReadC:
            return kFail;
        case kIsError:
            return (word(param) & 0x80000000u) != 0 ? 1u : 0u;
        case kIsTty:
            if (!console_handle(word(param))) {
                errno_ = kEbadf;
                return kFail;
            }
            return 1;
        case kSeek:
            return kFail;
        case kFlen:
            return 0;
        case kClock:
            return static_cast<std::uint32_t>(m_.now() / from_ms(10));
        case kTime:
            return static_cast<std::uint32_t>(m_.now() / kTicksPerSecond);
        case kErrno:
            return errno_;
        case kGetCmdline: {
            // [buffer, length]: an empty, terminated command line.
            const std::uint32_t buf = word(param), len = word(param + 4);
            if (len == 0) {
                return kFail;
            }
            const std::uint8_t nul = 0;
            m_.write_memory(buf, std::span<const std::uint8_t>(&nul, 1));
            m_.write_u32(param + 4, 0);
            return 0;
        }
        case kHeapInfo: {
            const std::uint32_t block = word(param);
            for (std::uint32_t k = 0; k < 4; ++k) {
                m_.write_u32(block + 4 * k, 0);
            }
            return 0;
        }
        case kExit:
            exit_ = Exit{param == kApplicationExit ? 0 : 1, param, m_.now()};
            return 0;
        case kExitExtended: {
            const std::uint32_t reason = word(param), code = word(param + 4);
            exit_ = Exit{reason == kApplicationExit ? static_cast<int>(code) : 1, reason, m_.now()};
            return 0;
        }
        case kElapsed: {
            const std::uint64_t us = m_.now() / from_us(1);
            m_.write_u32(param, static_cast<std::uint32_t>(us));
            m_.write_u32(param + 4, static_cast<std::uint32_t>(us >> 32));
            return 0;
        }
        case kTickFreq:
            return 1000000;
        default:
            if (!warned_unknown_) {
                warned_unknown_ = true;
                m_.diag().warn("semihosting",
                               fmt::format("semihosting operation 0x{:02X} is not answered here "
                                           "(only the console, the clocks and exit): r0 = -1",
                                           number));
            }
            return kFail;
    }
}

}  // namespace tw
