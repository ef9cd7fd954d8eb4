#pragma once
// Names for parameterized cases: the same on every build and readable in a
// test listing (letters, digits and underscores only, as test names need).
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tw::test {

inline std::string case_name(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (ok) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out.empty() ? std::string("case") : out;
}

// A signed number as a name: 7 -> "7", -1 -> "minus1".
inline std::string signed_name(std::int64_t v) {
    return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
}

// A level that may be left open: "high", "low" or "open".
inline std::string level_name(std::optional<bool> v) {
    return v ? (*v ? "high" : "low") : "open";
}

inline std::string level_name(bool v) {
    return v ? "high" : "low";
}

}  // namespace tw::test
