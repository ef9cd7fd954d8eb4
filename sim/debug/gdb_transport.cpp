#include "debug/gdb_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace tw {

GdbTransport::~GdbTransport() {
    close();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

std::uint16_t GdbTransport::listen(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error(fmt::format("gdb: socket: {}", std::strerror(errno)));
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        throw std::runtime_error(
            fmt::format("gdb: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void GdbTransport::accept_client() {
    close();
    do {
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0 && errno == EINTR && stop_wait && stop_wait()) {
            throw std::runtime_error("gdb: interrupted while waiting for a client");
        }
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw std::runtime_error(fmt::format("gdb: accept: {}", std::strerror(errno)));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (log) {
        log("gdb: client connected");
    }
}

bool GdbTransport::client_waiting() const {
    if (listen_fd_ < 0) {
        return false;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void GdbTransport::attach(int fd) {
    close();
    fd_ = fd;
}

void GdbTransport::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    inbuf_.clear();
    eof_ = false;
}

bool GdbTransport::read_byte(char& c, int timeout_ms) {
    if (inbuf_.empty()) {
        if (eof_) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR && stop_wait && stop_wait()) {
                return false;
            }
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return false;
        }
        inbuf_.append(buf, static_cast<std::size_t>(n));
    }
    c = inbuf_.front();
    inbuf_.erase(0, 1);
    return true;
}

bool GdbTransport::send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

GdbTransport::Incoming GdbTransport::poll_incoming(std::size_t keep) {
    // A Ctrl-C that came in one read with the packet before it.
    if (const auto at = inbuf_.find('\x03'); at != std::string::npos) {
        inbuf_.erase(at, 1);
        return Incoming::CtrlC;
    }
    if (eof_) {
        return Incoming::Nothing;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            // The client has sent its last byte: gone, unless packets it
            // sent before are still to be read (then they are served first).
            if (inbuf_.empty()) {
                return Incoming::Closed;
            }
            eof_ = true;
            return Incoming::Nothing;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\x03') {
                return Incoming::CtrlC;
            }
            if (inbuf_.size() < keep) {
                inbuf_.push_back(buf[i]);
            }
        }
    }
    return Incoming::Nothing;
}

}  // namespace tw
