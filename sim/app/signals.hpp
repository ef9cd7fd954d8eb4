#pragma once
// SIGINT and SIGTERM ask the board to end its run: the run loop and the
// debugger's waits look at signal_received() and end with the report
// written (exit 128 + the signal). SIGPIPE ends nothing: a standard
// output or error (or a socket) whose reader has gone gives EPIPE, what
// went to it is lost, and the run ends as it would with its files written.
namespace tw {

// Installs the handlers (no SA_RESTART: a blocking wait returns) and
// unblocks the two signals; SIGPIPE gets a handler that does nothing.
void install_signals();
// The signal that asked the run to end, 0 while none has.
int signal_received() noexcept;

}  // namespace tw
