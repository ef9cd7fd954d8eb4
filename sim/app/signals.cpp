#include "app/signals.hpp"

#include <csignal>

namespace tw {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) {
    g_signal = sig;
}

// A write to a pipe or socket whose reader has gone fails with EPIPE
// instead: the stream it went to stops being written (an ostream's badbit)
// and the run goes on. A handler rather than SIG_IGN, so that a program
// the board starts (the plot's python3) gets the default action again.
extern "C" void on_broken_pipe(int) {}

}  // namespace

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait for GDB returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction pipe {};
    pipe.sa_handler = on_broken_pipe;
    sigemptyset(&pipe.sa_mask);
    pipe.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &pipe, nullptr);
    // A parent may have started the program with them blocked: one that is
    // pending now is taken at once, by the handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int signal_received() noexcept {
    return static_cast<int>(g_signal);
}

}  // namespace tw
