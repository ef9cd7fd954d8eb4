/*
 * Carries newline-ended text between the board and one outside process over a stream socket.
 * Starting a process gives the link a socket pair and a pid to look after; connecting to a
 * listener gives it no pid, so the process handling does nothing there. Sending and receiving loop
 * over poll with the time left until the timeout, and bytes received beyond the current line stay
 * buffered for the next call. The object owns the descriptor and the child, and closes before it
 * reaps, because the end of input is what tells the child to stop.
 */
#include "board/model_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the host's time of day does not stretch or cut a
// timeout.
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads errno, so it has to be called right after the failing call, before another one can change
// it.
std::string os_error(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// The file descriptor the started process finds its end of the socket on.
constexpr int kChildFd = 3;

}  // namespace

// The command must hold at least the program's name, since its first element is what gets spawned.
// Both ends of the socket pair are opened close-on-exec, so the child keeps only the copy made for
// it below.
ModelLink ModelLink::start(const std::vector<std::string>& command, const std::string& directory,
                           const std::string& name, double timeout_s) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        throw LinkError(os_error("socketpair"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its end of the socket as fd 3 (dup2 clears close-on-exec), its
    // standard output on the board's standard error (the board's standard
    // output may carry a report), and its working directory the board
    // file's.
    posix_spawn_file_actions_adddup2(&actions, sv[1], kChildFd);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    std::vector<std::string> env_text;
    // Drops inherited TARNWICK_PART_ variables, so that the two added below are the only ones the
    // child sees, even when this process was itself started as a part.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (v.rfind("TARNWICK_PART_", 0) != 0) {
            env_text.emplace_back(v);
        }
    }
    env_text.push_back(fmt::format("TARNWICK_PART_FD={}", kChildFd));
    env_text.push_back("TARNWICK_PART_NAME=" + name);
    std::vector<char*> env;
    // The pointers are taken only once env_text is complete: a later push_back could move the
    // strings and leave the pointers dangling. The same holds for args_text below.
    for (auto& e : env_text) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> args_text = command;
    std::vector<char*> args;
    for (auto& a : args_text) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    // The child has its own copy of sv[1] by now. The parent must drop this one, or it would hold
    // the far end open itself and not read an end of input when the child goes.
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (err != 0) {
        ::close(sv[0]);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(err) and
        // not os_error.
        throw LinkError(fmt::format("cannot start {}: {}", command.front(), std::strerror(err)));
    }
    return ModelLink(sv[0], pid, timeout_s);
}

ModelLink ModelLink::connect(const std::string& address, double timeout_s) {
    int fd = -1;
    if (address.rfind("unix:", 0) == 0) {
        const std::string path = address.substr(5);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path needs room for its terminating zero, which the memcpy below copies too. With
        // the 108 bytes Linux gives sun_path, the longest path accepted is 107 bytes.
        if (path.size() >= sizeof sa.sun_path) {
            throw LinkError(fmt::format("{}: the path is too long for a socket", address));
        }
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            // The reason is saved before the socket is closed, since close may overwrite errno.
            const std::string why = os_error("connect");
            if (fd >= 0) {
                ::close(fd);
            }
            throw LinkError(fmt::format("cannot connect to {}: {}", address, why));
        }
    } else {
        const auto colon = address.rfind(':');
        // Only the port is taken from the address; the connection goes to the loopback address set
        // below. Without a colon rfind gives npos, and npos + 1 wraps to 0, so a bare "5000" is
        // read as a port as well.
        const int port = std::stoi(address.substr(colon + 1));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            const std::string why = os_error("connect");
            if (fd >= 0) {
                ::close(fd);
            }
            throw LinkError(fmt::format("cannot connect to {}: {}", address, why));
        }
        // One short line each way per exchange: no batching.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A pid of -1 marks a process the board did not start: it is neither waited for nor killed.
    return ModelLink(fd, -1, timeout_s);
}

ModelLink::ModelLink(ModelLink&& o) noexcept
    : fd_(o.fd_),
      pid_(o.pid_),
      timeout_s_(o.timeout_s_),
      inbuf_(std::move(o.inbuf_)),
      sent_(o.sent_),
      received_(o.received_),
      waited_s_(o.waited_s_) {
    // The source gives up both the descriptor and the pid, so its destructor does not close the
    // socket or kill the process now owned here.
    o.fd_ = -1;
    o.pid_ = -1;
}

ModelLink& ModelLink::operator=(ModelLink&& o) noexcept {
    if (this != &o) {
        // The old connection is ended first, which can take about a second if its process is slow
        // to stop. The check for self-assignment above keeps an object from closing its own
        // socket.
        close();
        reap();
        fd_ = o.fd_;
        pid_ = o.pid_;
        timeout_s_ = o.timeout_s_;
        inbuf_ = std::move(o.inbuf_);
        sent_ = o.sent_;
        received_ = o.received_;
        waited_s_ = o.waited_s_;
        o.fd_ = -1;
        o.pid_ = -1;
    }
    return *this;
}

ModelLink::~ModelLink() {
    close();
    reap();
}

void ModelLink::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the link closed: a second close does nothing, and send and receive throw from here
        // on.
        fd_ = -1;
    }
}

// A process the board started: it reads the end of its input and should
// end; one that does not within a second is killed.
void ModelLink::reap() {
    if (pid_ <= 0) {
        return;
    }
    // With a pid set, an empty text means the process is still running after the second. A process
    // that has ended was already collected by process_end.
    if (process_end(1.0).empty()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Waits for the killed process so that it does not stay behind as a zombie; a signal only
        // restarts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

// Asks without blocking every 5 ms, and at least once even when wait_s is 0. An end can be told
// only once: it clears pid_, so later calls return an empty text, just as for a process that still
// runs or was not started here.
std::string ModelLink::process_end(double wait_s) {
    if (pid_ <= 0) {
        return {};
    }
    const auto t0 = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) {
                return fmt::format("exited with status {}", WEXITSTATUS(status));
            }
            if (WIFSIGNALED(status)) {
                return fmt::format("killed by signal {}", WTERMSIG(status));
            }
            return "ended";
        }
        // There is no child left to ask about, for instance because it was collected elsewhere, so
        // how it ended is unknown.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return "ended";
        }
        if (since(t0) >= wait_s) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ModelLink::send(const std::string& line) {
    if (fd_ < 0) {
        throw LinkError("the connection is closed");
    }
    const std::string out = line + "\n";
    std::size_t done = 0;
    const auto t0 = Clock::now();
    while (done < out.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // simulator. MSG_DONTWAIT makes a full socket return at once, so that the wait happens in
        // poll, where it is bounded. A call may take only part of the line; done keeps the place.
        const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const std::string end = process_end(0.5);
            throw LinkError(end.empty() ? fmt::format("the model has gone ({})", std::strerror(errno))
                                        : fmt::format("the model has gone ({})", end));
        }
        // The timeout covers the whole line, not each piece of it.
        const double left = timeout_s_ - since(t0);
        if (left <= 0) {
            throw LinkError(
                fmt::format("the model took nothing from the socket for {:g} s (host time)", timeout_s_));
        }
        // The extra millisecond rounds up: with 0.4 ms left the product truncates to 0, and poll
        // would return at once and spin.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
    ++sent_;
}

std::string ModelLink::receive(const std::string& waiting_for) {
    if (fd_ < 0) {
        throw LinkError("the connection is closed");
    }
    const auto t0 = Clock::now();
    for (;;) {
        // The buffer is searched before the socket is read. If "a\nb\n" came in one piece, this
        // call returns "a" and the next returns "b" without waiting.
        if (const auto nl = inbuf_.find('\n'); nl != std::string::npos) {
            std::string line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            // Accepts lines ended by a carriage return and a newline as well.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            ++received_;
            waited_s_ += since(t0);
            return line;
        }
        // Reached only while the buffer holds no newline, so it stops a peer that keeps sending
        // without ending its line; the limit is 1,048,576 bytes.
        if (inbuf_.size() > kMaxModelLine) {
            throw LinkError(fmt::format("a line longer than {} bytes", kMaxModelLine));
        }
        const double left = timeout_s_ - since(t0);
        if (left <= 0) {
            waited_s_ += since(t0);
            throw LinkError(fmt::format("no answer to {} within {:g} s (host time)", waiting_for,
                                        timeout_s_));
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        // A signal ends the wait with an error here, unlike in send, so that an interrupt from the
        // user is not held up until the timeout.
        if (r < 0 && errno == EINTR) {
            throw LinkError(fmt::format("interrupted while waiting for the answer to {}", waiting_for));
        }
        // Nothing came in time, or poll failed; the loop goes round and the time left decides.
        if (r <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            inbuf_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // recv gave 0, the end of the stream, or a lasting error. A started process gets up to a
        // second to finish, so that its exit status can go into the message.
        const std::string end = process_end(1.0);
        throw LinkError(fmt::format("the model closed its connection while the board waited for "
                                    "the answer to {}{}",
                                    waiting_for, end.empty() ? "" : " (" + end + ")"));
    }
}

}  // namespace tw
