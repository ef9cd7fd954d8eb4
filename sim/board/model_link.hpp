#pragma once
// The connection to a part outside the board: a process on a local stream
// socket exchanging lines of JSON (docs/external-parts.md). Either the
// board starts the process, with one end of a socket pair as its file
// descriptor 3 (TARNWICK_PART_FD=3 in its environment), or the process
// listens already and the board connects to it: unix:PATH or
// 127.0.0.1:PORT.
//
// Every wait for the other side is bounded in host time (the timeout):
// past it, or when the other side has gone, the call throws LinkError
// with what happened. Host time only ever decides whether the run can go
// on, never what the run does.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw {

class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ModelLink {
public:
    // Starts `command` in `directory` with `name` as TARNWICK_PART_NAME.
    static ModelLink start(const std::vector<std::string>& command, const std::string& directory,
                           const std::string& name, double timeout_s);
    // Connects to unix:PATH or 127.0.0.1:PORT.
    static ModelLink connect(const std::string& address, double timeout_s);

    ModelLink(ModelLink&& other) noexcept;
    ModelLink& operator=(ModelLink&& other) noexcept;
    ModelLink(const ModelLink&) = delete;
    ModelLink& operator=(const ModelLink&) = delete;
    // Closes the socket; a process the board started is given a moment to
    // end, then killed.
    ~ModelLink();

    // One line out (a newline is added).
    void send(const std::string& line);
    // The next line in, without its newline. `waiting_for` names what the
    // board waits for, for the message when none comes.
    std::string receive(const std::string& waiting_for);
    // Ends the connection: the other side reads the end of its input.
    void close();
    // The bound of each wait from now on (host seconds).
    void set_timeout(double s) noexcept { timeout_s_ = s; }

    // Lines exchanged, for the report.
    std::uint64_t lines_sent() const noexcept { return sent_; }
    std::uint64_t lines_received() const noexcept { return received_; }
    // Host time spent waiting for answers (seconds).
    double wait_seconds() const noexcept { return waited_s_; }

private:
    ModelLink(int fd, pid_t pid, double timeout_s) : fd_(fd), pid_(pid), timeout_s_(timeout_s) {}
    // How the process ended, if it has ("exited with status 1"), waiting
    // for it up to `wait_s`.
    std::string process_end(double wait_s);
    void reap();

    int fd_ = -1;
    pid_t pid_ = -1;
    double timeout_s_ = 10;
    std::string inbuf_;
    std::uint64_t sent_ = 0, received_ = 0;
    double waited_s_ = 0;
};

// Longest line either side may send (bytes).
inline constexpr std::size_t kMaxModelLine = 1 << 20;

}  // namespace tw
