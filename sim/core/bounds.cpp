/*
 * Reads numbers from text, checks them against a range and words the refusals. Refused text goes
 * through quote_value() and from there through terminal_safe(), which copies valid UTF-8 and
 * escapes the rest byte by byte. utf8_length() makes that decision, so both the messages and the
 * plain escaping depend on it.
 */
#include "core/bounds.hpp"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace tw {

namespace {

constexpr std::size_t kShownChars = 40;

// Length of the UTF-8 sequence that starts s[i] (0: not a valid one).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0u) == 0xC0u) {
        n = 2;
        cp = c & 0x1Fu;
    } else if ((c & 0xF0u) == 0xE0u) {
        n = 3;
        cp = c & 0x0Fu;
    } else if ((c & 0xF8u) == 0xF0u) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads s[i + k] without a check of its own.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by the length: the bytes C0 AF decode to 0x2F, below kLeast[2] = 0x80, so
    // they are refused as overlong.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string quote_value(std::string_view text) {
    const bool cut = text.size() > kShownChars;
    // The cut comes before the escaping, so 40 control bytes still show as 160 characters. A
    // sequence split by the cut comes out as \xHH.
    std::string out = "'" + terminal_safe(cut ? text.substr(0, kShownChars) : text);
    if (cut) {
        return out + fmt::format("...' ({} characters)", text.size());
    }
    return out + "'";
}

std::string short_number(double v) {
    if (std::fabs(v) >= 1e15) {
        return fmt::format("{:.6g}", v);
    }
    std::string s = fmt::format("{:.6f}", v);
    // The search stops at the decimal point at the latest, so zeros of the whole part survive:
    // "1000000.000000" becomes "1000000." and then loses the point. A value such as 1e-7 shows as
    // "0".
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    return s;
}

std::optional<double> read_number(std::string_view text, std::string* why) {
    const std::string t(text);
    const char* s = t.c_str();
    char* end = nullptr;
    // strtod sets errno on an error but does not clear it on success.
    errno = 0;
    const double v = std::strtod(s, &end);
    // strtod skips leading white space and stops quietly at the first character it can't use, so
    // both are tested here. Empty text needs its own test, because end then equals the end of the
    // text.
    if (t.empty() || end != s + t.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
        if (why != nullptr) {
            *why = quote_value(text) + " is not a number";
        }
        return std::nullopt;
    }
    // ERANGE on a result this side of the smallest normal number is an
    // underflow: the value is tiny, not too large.
    const bool overflow = errno == ERANGE && std::fabs(v) > 1.0;
    if (!std::isfinite(v) || overflow) {
        if (why != nullptr) {
            *why = quote_value(text) + " is not a finite number";
        }
        return std::nullopt;
    }
    return v;
}

std::string out_of_bounds(double v, std::string_view text, const Bounds& b) {
    // With lo_open the lower bound itself is refused: 0 passes kTimeBounds but not
    // kDurationBounds.
    if (!(v > b.hi) && !(v < b.lo) && !(b.lo_open && v == b.lo)) {
        return {};
    }
    if (b.lo_open) {
        return fmt::format("{} is out of range (more than {}{}, at most {}{})", quote_value(text),
                           short_number(b.lo), b.unit, short_number(b.hi), b.unit);
    }
    return fmt::format("{} is out of range ({}{} to {}{})", quote_value(text), short_number(b.lo),
                       b.unit, short_number(b.hi), b.unit);
}

std::string terminal_safe(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        // U+0080 to U+009F are valid UTF-8 but control characters. Only the lead byte is escaped
        // in this round; the byte after it then stands alone, is invalid, and is escaped in the
        // next, so C2 9B gives \xC2\x9B.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || c1 || c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace tw
