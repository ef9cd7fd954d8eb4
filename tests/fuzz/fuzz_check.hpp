#pragma once
// What a fuzz target asserts about one input. A property that does not hold
// prints what failed and aborts: libFuzzer keeps the input as a crash, the
// corpus replay in `make test` fails with the file named.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                               \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            const std::string what_ = (what);                                                \
            std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n  (%s)\n", __FILE__, \
                         __LINE__, what_.c_str(), #cond);                                    \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace tw::fuzz {

// A message for the user on one line: not empty, no line feed and no
// carriage return (which would overwrite the line on a terminal).
inline bool one_line(std::string_view s) {
    return !s.empty() && s.find('\n') == std::string_view::npos &&
           s.find('\r') == std::string_view::npos;
}

}  // namespace tw::fuzz
