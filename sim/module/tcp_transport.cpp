/*
 * Runs the TCP side of a simulated module. A listening socket accepts host connections, and each
 * one is wrapped in a TcpConnection that the caller takes from `spawned`. Each connection feeds
 * the bytes it receives one at a time to `asm_`; every complete packet goes to the session, and
 * the session's due replies are queued in `pending_` and sent. When a packet asks the module to
 * restart, the connection pauses its listener by closing the port until a deadline. `on_time` then
 * reopens the same port number. The caller polls with each object's `events()` mask and calls
 * `on_ready` or `on_time`.
 */
#include "sim/module/tcp_transport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmsim {

short Channel::events() const {
    return POLLIN;
}

TcpListener::TcpListener(SimModule& m, EventLog& log) : m_(m), log_(log) {
    // On failure the socket is closed and `fd_` is left at -1, so `events()` returns 0 and the
    // listener never polls; `error_` keeps the reason.
    if (open_port(m.config().port)) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpListener::open_port(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // When `mis.busy` is set the socket is bound but never listens, so connection attempts are
    // refused while the port still stays held.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (!m_.config().mis.busy && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error_ = "port " + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // The port actually bound is kept, so a configured port of 0 reopens after a pause on the same
    // number the kernel chose.
    port_ = ntohs(a.sin_port);
    return true;
}

void TcpListener::pause(Clock::time_point until) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reopen_at_ = until;
    log_.log(m_.serial(), "tcp-port-closed");
}

void TcpListener::on_time(Clock::time_point now) {
    // An empty `reopen_at_` means the port is not paused.
    if (!reopen_at_ || now < *reopen_at_) return;
    if (open_port(port_)) {
        reopen_at_.reset();
        log_.log(m_.serial(), "tcp-port-open");
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A failed reopen, for example while the port is still in use, is retried 50 ms later.
    reopen_at_ = now + std::chrono::milliseconds(50);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

short TcpListener::events() const {
    return fd_ < 0 || m_.config().mis.busy ? 0 : POLLIN;
}

void TcpListener::on_ready(short, Clock::time_point now) {
    // Accept failures such as EAGAIN are ignored; the next poll retries.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log_.log(m_.serial(), "connect tcp");
    // The caller takes ownership from `spawned`; the listener pointer lets the connection pause
    // this port on a restart.
    spawned.push_back(std::make_unique<TcpConnection>(c, m_, log_, now, this));
}

TcpConnection::TcpConnection(int fd, SimModule& m, EventLog& log, Clock::time_point now, TcpListener* listener)
    : fd_(fd), m_(m), listener_(listener), session_(m, log, now) {}

TcpConnection::~TcpConnection() {
    close_link();
}

void TcpConnection::close_link() {
    // Repeated calls do nothing, so the session summary is logged only once.
    if (fd_ < 0) return;
    session_.log_summary("tcp");
    ::close(fd_);
    fd_ = -1;
}

short TcpConnection::events() const {
    // POLLOUT is asked for only while unsent bytes wait in `pending_`.
    return static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT));
}

void TcpConnection::on_ready(short revents, Clock::time_point now) {
    if (revents & POLLIN) {
        uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A return of 0 means the peer closed the connection.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_link();
            return;
        }
        // Once the session drops, the rest of the buffer is discarded.
        for (ssize_t i = 0; i < n && !session_.dropped(); ++i)
            if (auto p = asm_.feed(buf[i])) session_.receive(*p, now);
        // This is checked after feeding, so a restart requested by a packet in this read closes
        // the port for `away_ms`.
        if (auto restart = m_.take_restart(); restart && listener_)
            listener_->pause(now + std::chrono::milliseconds(restart->away_ms));
        if (session_.dropped()) {
            // The port is already closed when the module restarts, so the host
            // cannot slip a new connection in before it goes away.
            flush(now);
            close_link();
            return;
        }
    } else if (revents & (POLLERR | POLLHUP)) {
        // Errors and hangups close the link only when there is no data left to read.
        close_link();
        return;
    }
    flush(now);
}

void TcpConnection::on_time(Clock::time_point now) {
    flush(now);
}

void TcpConnection::flush(Clock::time_point now) {
    if (fd_ < 0) return;
    // Due packets are appended in wire form before sending, so replies leave in order behind any
    // earlier unsent bytes.
    for (auto& p : session_.due(now)) {
        auto w = p.wire();
        pending_.insert(pending_.end(), w.begin(), w.end());
    }
    while (!pending_.empty()) {
        ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // EAGAIN leaves the remainder for the POLLOUT wake-up.
            if (errno == EAGAIN || errno == EINTR) return;
            close_link();
            return;
        }
        // After a partial send, for example 60 of 100 bytes, the 40 left are sent on the next
        // pass.
        pending_.erase(pending_.begin(), pending_.begin() + n);
    }
}

} // namespace vmsim
