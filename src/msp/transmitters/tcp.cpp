#include "msp/transmitters/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "msp/codec/decode.hpp"
#include "msp/detail/fd_io.hpp"
#include "utils/log/log.hpp"

namespace qel_api_msp::transmitters::tcp {

namespace {

using qel_api_utils::IoError;
using qel_api_utils::IoErrorKind;
using qel_api_utils::IoResult;
using namespace std::chrono_literals;

constexpr const char* kTarget = "qel_api_msp::transmitters::tcp";
constexpr std::size_t kReplyBuffer = 2048;
constexpr std::size_t kDrainChunk = 256;
constexpr std::chrono::milliseconds kFirstConnectTimeout{2000};
constexpr std::chrono::milliseconds kReplyTimeout{1000};

struct Attempt {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds pause_after_failure;
};
constexpr Attempt kReconnectSchedule[] = {{500ms, 500ms}, {500ms, 700ms}, {700ms, 1100ms}};

std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

IoResult<Stream> connect_timeout(const SocketAddress& addr, std::chrono::milliseconds timeout) {
    Stream s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd() < 0) return IoError::from_errno(errno);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) return IoError::from_errno(errno);
        pollfd p{s.fd(), POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return IoError::from_errno(errno);
        if (r == 0) return IoError{IoErrorKind::TimedOut, "connection timed out"};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return IoError::from_errno(errno);
        if (err != 0) return IoError::from_errno(err);
    }
    // Back to blocking: the request's reads wait through poll.
    int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::from_errno(errno);
    return s;
}

IoResult<void> set_nodelay(const Stream& s) {
    int one = 1;
    if (::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return IoError::from_errno(errno);
    return {};
}

// Throws away whatever arrived since the last request (a late reply, say).
// Ends when nothing more waits or the peer has closed; errors are ignored.
void drain(const Stream& s) {
    std::array<std::uint8_t, kDrainChunk> chunk;
    for (;;) {
        ssize_t n = ::recv(s.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<SocketAddress> SocketAddress::parse(const std::string& text) {
    SocketAddress out;
    out.text = text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        auto port = parse_port(std::string_view(text).substr(close + 2));
        if (!port) return std::nullopt;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*port);
        if (::inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &a.sin6_addr) != 1) return std::nullopt;
        std::memcpy(&out.storage, &a, sizeof a);
        out.length = sizeof a;
        return out;
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    // inet_pton takes exactly four dotted decimals, no host names.
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
}

IoResult<Stream> reconnect(const SocketAddress& addr) {
    int number = 0;
    for (const auto& attempt : kReconnectSchedule) {
        ++number;
        auto s = connect_timeout(addr, attempt.connect_timeout);
        if (s) {
            if (auto nd = set_nodelay(*s); !nd) return std::move(nd).error();
            QEL_INFO(kTarget, "\nПодключение установлено за {} попытки", number);
            return s;
        }
        QEL_DEBUG(kTarget, "Reconnect attempt {} failed", number);
        std::this_thread::sleep_for(attempt.pause_after_failure);
    }
    return IoError{IoErrorKind::NotConnected,
                   fmt::format("Не удалось установить подключение по адресу ({}) за 3 попытки", addr.text)};
}

IoResult<std::unique_ptr<TcpTransmitter>> TcpTransmitter::create(const std::string& addr_text) {
    auto addr = SocketAddress::parse(addr_text);
    if (!addr) return IoError{IoErrorKind::InvalidInput, "invalid socket address syntax"};
    auto stream = connect_timeout(*addr, kFirstConnectTimeout);
    if (!stream) {
        QEL_WARN(kTarget, "Не удалось подключиться по адресу {}. Попытка переподключеня", addr_text);
        // reconnect() already turned TCP_NODELAY on.
        auto again = reconnect(*addr);
        if (!again) return std::move(again).error();
        return std::unique_ptr<TcpTransmitter>(new TcpTransmitter(std::move(*addr), std::move(*again)));
    }
    if (auto nd = set_nodelay(*stream); !nd) return std::move(nd).error();
    return std::unique_ptr<TcpTransmitter>(new TcpTransmitter(std::move(*addr), std::move(*stream)));
}

IoResult<void> TcpTransmitter::send(std::span<const std::uint8_t> frame) {
    return detail::write_all(stream_.fd(), frame, true);
}

IoResult<std::vector<std::uint8_t>> TcpTransmitter::request(std::span<const std::uint8_t> frame) {
    drain(stream_);
    if (!detail::write_all(stream_.fd(), frame, true)) {
        auto fresh = reconnect(addr_);
        if (!fresh) return std::move(fresh).error();
        stream_ = std::move(*fresh);
        if (auto w = detail::write_all(stream_.fd(), frame, true); !w) return std::move(w).error();
    }

    // A reply may come in several segments: read until one whole frame is
    // in, bounded in time so a silent peer cannot hold the daemon.
    std::vector<std::uint8_t> reply(kReplyBuffer);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    // The thread sleeps in poll() right after the write, as a blocking client
    // would: the peer's answer then wakes it where it sleeps, which on a
    // loopback or LAN link is cheaper than keeping a core busy.
    while (got < kReplyBuffer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto ready = detail::wait_readable(stream_.fd(), std::max(left, std::chrono::milliseconds(0)));
        if (!ready) return std::move(ready).error();
        // No whole frame in time, or the peer closed before finishing it:
        // bytes of a frame cut short are no reply.
        if (!*ready) return IoError::timed_out();
        ssize_t n = ::recv(stream_.fd(), reply.data() + got, kReplyBuffer - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) return IoError{IoErrorKind::ConnectionReset, "Соединение закрыто"};
        got += static_cast<std::size_t>(n);
        if (codec::complete_frame_end(std::span(reply.data(), got))) break;
    }
    reply.resize(got);
    return reply;
}

}  // namespace qel_api_msp::transmitters::tcp
