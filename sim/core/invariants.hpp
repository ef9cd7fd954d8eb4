#pragma once
// Checks of what must hold where the core's parts meet (time never goes
// back, no event is left in the past, a skip never crosses an event the
// loop can see). Compiled in with TARNWICK_INVARIANTS (Debug builds, and
// the core the test suite links); a failure names the check and aborts.
#include <cstdio>
#include <cstdlib>

namespace tw {

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "core invariant broken: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace tw

#if defined(TARNWICK_INVARIANTS)
#define TW_INVARIANT(cond, what) \
    ((cond) ? static_cast<void>(0) : ::tw::invariant_failed(what, __FILE__, __LINE__))
#else
#define TW_INVARIANT(cond, what) static_cast<void>(0)
#endif
