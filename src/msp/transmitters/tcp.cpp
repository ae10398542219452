#include "msp/transmitters/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "msp/detail/fd_io.hpp"
#include "msp/detail/resync.hpp"
#include "msp/detail/stop_signal.hpp"
#include "utils/log/log.hpp"

namespace qel_api_msp::transmitters::tcp {

namespace {

using qel_api_utils::IoError;
using qel_api_utils::IoErrorKind;
using qel_api_utils::IoResult;
using qel_api_utils::UniqueFd;
using namespace std::chrono_literals;

constexpr const char* kTarget = "qel_api_msp::transmitters::tcp";
constexpr std::size_t kReplyLimit = 2048;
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

// A stop abandons the attempt in progress: the socket is closed unconnected.
IoResult<UniqueFd> connect_timeout(const SocketAddress& addr, std::chrono::milliseconds timeout, int stop_fd) {
    UniqueFd s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return IoError::from_errno(errno);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) return IoError::from_errno(errno);
        pollfd p[2] = {{s.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        int r;
        do {
            r = ::poll(p, 2, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return IoError::from_errno(errno);
        if (p[1].revents != 0) return detail::stopped_io_error();
        if (r == 0) return IoError{IoErrorKind::TimedOut, "connection timed out"};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return IoError::from_errno(errno);
        if (err != 0) return IoError::from_errno(err);
    }
    // Left non-blocking: every read and write waits in poll, beside the stop.
    return s;
}

IoResult<void> set_nodelay(const UniqueFd& s) {
    int one = 1;
    if (::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return IoError::from_errno(errno);
    return {};
}

// The connection's close, whenever and however it comes (a stop, a
// reconnect, the process's end by any signal or a crash, when the kernel
// closes what the process held), aborts it: the kernel drops its send queue
// (SETs the controller has not read yet, the rest of a cut frame) and resets
// the connection, where a plain close would still deliver all of it. Writes
// while the connection is open are not touched.
IoResult<void> set_abort_on_close(const UniqueFd& s) {
    const linger abort{1, 0};
    if (::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) return IoError::from_errno(errno);
    return {};
}

}  // namespace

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

IoResult<UniqueFd> reconnect(const SocketAddress& addr, int stop_fd) {
    int number = 0;
    for (const auto& attempt : kReconnectSchedule) {
        ++number;
        auto s = connect_timeout(addr, attempt.connect_timeout, stop_fd);
        if (s.ok()) {
            QEL_TRY(nodelay, set_nodelay(*s));
            QEL_INFO(kTarget, "\nПодключение установлено за {} попытки", number);
            return s;
        }
        if (detail::is_stopped(s.error())) return std::move(s).error();
        QEL_DEBUG(kTarget, "Reconnect attempt {} failed", number);
        if (detail::wait_stopped(stop_fd, attempt.pause_after_failure)) return detail::stopped_io_error();
    }
    return IoError{IoErrorKind::NotConnected,
                   fmt::format("Не удалось установить подключение по адресу ({}) за 3 попытки", addr.text)};
}

TcpTransmitter::TcpTransmitter(SocketAddress addr, int stop_fd)
    : addr_(std::move(addr)), stop_fd_(stop_fd), late_(kReplyTimeout) {}

IoResult<std::unique_ptr<TcpTransmitter>> TcpTransmitter::create(const std::string& addr_text, int stop_fd) {
    auto addr = SocketAddress::parse(addr_text);
    if (!addr) return IoError{IoErrorKind::InvalidInput, "invalid socket address syntax"};
    auto stream = connect_timeout(*addr, kFirstConnectTimeout, stop_fd);
    if (stream.ok()) {
        QEL_TRY(nodelay, set_nodelay(*stream));
    } else {
        if (detail::is_stopped(stream.error())) return std::move(stream).error();
        QEL_WARN(kTarget, "Не удалось подключиться по адресу {}. Попытка переподключеня", addr_text);
        // reconnect() already turned TCP_NODELAY on.
        stream = reconnect(*addr, stop_fd);
        if (!stream.ok()) return std::move(stream).error();
    }
    std::unique_ptr<TcpTransmitter> tx(new TcpTransmitter(std::move(*addr), stop_fd));
    QEL_TRY(opened, tx->open_line(std::move(*stream)));
    return tx;
}

IoResult<void> TcpTransmitter::open_line(UniqueFd stream) {
    QEL_TRY(aborts, set_abort_on_close(stream));
    stream_ = std::move(stream);
    // The controller's parser keeps a frame cut short on an earlier
    // connection: the resync run brings it to a frame boundary first.
    return detail::write_all(stream_.get(), stop_fd_, detail::kResyncRun, true);
}

IoResult<void> TcpTransmitter::reopen_line() {
    QEL_TRY(fresh, reconnect(addr_, stop_fd_));
    return open_line(std::move(*fresh));
}

IoResult<void> TcpTransmitter::ready_line() {
    switch (late_.clear_line(stream_.get(), stop_fd_)) {
        case detail::DrainEnd::Quiet: return {};
        case detail::DrainEnd::Stopped: return detail::stopped_io_error();
        case detail::DrainEnd::Closed: break;
    }
    // The peer has closed (a restarting flight controller): a write would
    // still be accepted and the exchange lost, so reconnect first.
    return reopen_line();
}

IoResult<void> TcpTransmitter::send(qel_api_utils::ByteView frame) {
    QEL_TRY(ready, ready_line());
    return detail::write_all(stream_.get(), stop_fd_, frame, true);
}

IoResult<std::size_t> TcpTransmitter::request(qel_api_utils::ByteView frame,
                                              qel_api_utils::traits::ReplyReader& reader) {
    QEL_TRY(ready, ready_line());
    if (auto written = detail::write_all(stream_.get(), stop_fd_, frame, true); !written.ok()) {
        if (detail::is_stopped(written.error())) return std::move(written).error();
        QEL_TRY(reopened, reopen_line());
        QEL_TRY(again, detail::write_all(stream_.get(), stop_fd_, frame, true));
    }

    // A reply may come in several segments, after frames that answer
    // something else: the reader sees them all until it has its own, bounded
    // in time so that a silent peer cannot hold the daemon. The thread sleeps
    // in poll() meanwhile; the peer's answer wakes it where it sleeps.
    const detail::ReplyWaits waits{kReplyTimeout, kReplyTimeout, kReplyTimeout, kReplyLimit};
    auto read = detail::read_reply(stream_.get(), stop_fd_, reader, waits);
    if (read.ok() && read->end == detail::ReplyEnd::Complete) return read->bytes;
    late_.missed();
    if (!read.ok()) return std::move(read).error();
    switch (read->end) {
        case detail::ReplyEnd::Closed: return IoError{IoErrorKind::ConnectionReset, "Соединение закрыто"};
        // Bytes of a frame cut short are no reply.
        case detail::ReplyEnd::TimedOut:
        case detail::ReplyEnd::TooLong: return IoError::timed_out();
        default: return read->bytes;
    }
}

}  // namespace qel_api_msp::transmitters::tcp
