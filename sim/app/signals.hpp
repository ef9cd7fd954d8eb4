#pragma once
// SIGINT and SIGTERM ask the board to end its run: the run loop and the
// debugger's waits look at signal_received() and end with the report
// written (exit 128 + the signal).
namespace tw {

// Installs the handlers (no SA_RESTART: a blocking wait returns) and
// unblocks the two signals.
void install_signals();
// The signal that asked the run to end, 0 while none has.
int signal_received() noexcept;

}  // namespace tw
