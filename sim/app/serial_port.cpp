#include "app/serial_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "parts/terminal.hpp"

namespace tw {

namespace {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(fmt::format("--serial: {}: {}", what, std::strerror(errno)));
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there without waiting, at most `max` bytes; false when the
// other end has gone.
bool drain(int fd, std::string& out, std::size_t max) {
    char buf[65536];
    while (out.size() < max) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return false;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO;
    }
    return true;
}

void write_all(int fd, std::string_view bytes, bool socket) {
    while (!bytes.empty()) {
        // A socket whose reader has gone must not raise SIGPIPE.
        const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            return;  // the reader is not keeping up or has gone: bytes dropped
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class PtyPort final : public SerialPort {
public:
    PtyPort() {
        master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY));
        if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
            throw sys_error("cannot open a pseudo-terminal");
        }
        path_ = ::ptsname(master_.get());
        // The board keeps the other side open too, so that a terminal program
        // may come and go; the line is raw (no echo, no line editing, no CR/LF
        // translation), as a UART is.
        slave_ = Fd(::open(path_.c_str(), O_RDWR | O_NOCTTY));
        if (!slave_) {
            throw sys_error("cannot open " + path_);
        }
        termios t{};
        ::tcgetattr(slave_.get(), &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(slave_.get(), TCSANOW, &t);
        set_nonblocking(master_.get());
    }
    std::string where() const override { return path_; }
    std::string read_available(std::size_t max) override {
        std::string out;
        drain(master_.get(), out, max);
        return out;
    }
    void write(std::string_view bytes) override { write_all(master_.get(), bytes, false); }

private:
    Fd master_, slave_;
    std::string path_;
};

class TcpPort final : public SerialPort {
public:
    explicit TcpPort(unsigned port) {
        listen_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (!listen_) {
            throw sys_error("cannot open a socket");
        }
        const int one = 1;
        ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw sys_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
        }
        if (::listen(listen_.get(), 1) != 0) {
            throw sys_error("listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        set_nonblocking(listen_.get());
    }
    std::string where() const override { return fmt::format("127.0.0.1:{}", port_); }
    std::string read_available(std::size_t max) override {
        if (!client_) {
            const int c = ::accept(listen_.get(), nullptr, nullptr);
            if (c < 0) {
                return {};
            }
            client_ = Fd(c);
            set_nonblocking(c);
        }
        std::string out;
        if (!drain(client_.get(), out, max)) {
            client_.reset();  // gone: the next one may connect
        }
        return out;
    }
    void write(std::string_view bytes) override {
        if (client_) {
            write_all(client_.get(), bytes, true);
        }
    }

private:
    Fd listen_, client_;
    unsigned port_ = 0;
};

}  // namespace

void SerialFeed::take(std::string_view bytes) {
    received_ += bytes.size();
    if (head_ > 0 && head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
    const std::size_t room = kBufferBytes - waiting();
    const std::size_t kept = std::min(room, bytes.size());
    if (head_ > 0 && buffer_.size() + kept > kBufferBytes) {
        buffer_.erase(0, head_);  // keeps the storage within two buffers
        head_ = 0;
    }
    buffer_.append(bytes.substr(0, kept));
    dropped_ += bytes.size() - kept;
}

void SerialFeed::send(SerialTerminal& terminal, Picoseconds now, Picoseconds until) {
    const auto& c = terminal.config();
    const unsigned bits = 1 + c.data_bits + (c.parity != SerialTerminal::Parity::None ? 1 : 0) +
                          c.stop_bits;
    const Picoseconds frame = terminal.bit_edge(0, bits);
    const Picoseconds from = std::max(now, line_free_);
    if (waiting() == 0 || from >= until) {
        return;
    }
    const std::size_t n =
        std::min<std::size_t>(waiting(), static_cast<std::size_t>((until - from) / frame) + 1);
    line_free_ = terminal.send(std::string_view(buffer_).substr(head_, n), now);
    head_ += n;
}

std::unique_ptr<SerialPort> SerialPort::open(const std::string& endpoint) {
    if (endpoint == "pty") {
        return std::make_unique<PtyPort>();
    }
    if (endpoint.rfind("tcp:", 0) == 0) {
        const std::string p = endpoint.substr(4);
        char* end = nullptr;
        const long port = std::strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || port < 0 || port > 65535) {
            throw std::runtime_error(
                fmt::format("--serial: '{}' is not tcp:PORT with PORT 0 to 65535", endpoint));
        }
        return std::make_unique<TcpPort>(static_cast<unsigned>(port));
    }
    throw std::runtime_error(fmt::format("--serial: '{}' is neither pty nor tcp:PORT", endpoint));
}

}  // namespace tw
