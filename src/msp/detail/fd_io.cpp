#include "msp/detail/fd_io.hpp"

#include "msp/detail/stop_signal.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace qel_api_msp::detail {

namespace {

using qel_api_utils::IoError;
using qel_api_utils::IoResult;

// The time left until `t`, rounded up: a wait rounded down would wake just
// before `t` and poll again with nothing left to wait for.
std::chrono::milliseconds until(Clock::time_point t) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()), std::chrono::milliseconds(0));
}

// `t` + `d`, where kNoWindow never ends.
Clock::time_point after(Clock::time_point t, std::chrono::milliseconds d) {
    return d == kNoWindow ? Clock::time_point::max() : t + d;
}

}  // namespace

IoResult<void> write_all(int fd, int stop_fd, qel_api_utils::ByteView bytes, bool socket) {
    if (has_stopped(stop_fd)) return stopped_io_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return IoError{qel_api_utils::IoErrorKind::Other, "failed to write whole buffer"};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError::from_errno(errno);
        // The line takes nothing now: wait until it does, or until the stop.
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return IoError::from_errno(errno);
        if (p[1].revents != 0) return stopped_io_error();
        // Writable, or an error or hang-up that the next write reports.
    }
    return {};
}

IoResult<bool> wait_readable(int fd, int stop_fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // poll() skips a negative descriptor: no stop_fd, no stop.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(until(deadline).count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        // The stop comes first, even when the line has bytes too.
        if (p[1].revents != 0) return stopped_io_error();
        // A hang-up or error counts as readable: the read reports it.
        return r > 0;
    }
}

bool wait_stopped(int stop_fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{stop_fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(until(deadline).count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool has_stopped(int stop_fd) { return wait_stopped(stop_fd, std::chrono::milliseconds(0)); }

IoResult<ReplyRead> read_reply(int fd, int stop_fd, qel_api_utils::traits::ReplyReader& reader,
                               const ReplyWaits& waits) {
    using qel_api_utils::traits::Taken;
    std::array<std::uint8_t, 2048> chunk;
    ReplyRead out;
    const auto start = Clock::now();
    const auto longest_end = start + kLongestReply;
    auto deadline = after(start, waits.window);
    bool kept_busy = false;  // an earlier answer has come
    auto wait_end = std::min(start + waits.first_byte, deadline);
    while (out.bytes < waits.limit) {
        QEL_TRY(ready, wait_readable(fd, stop_fd, until(wait_end)));
        if (!*ready) {
            out.end = kept_busy && Clock::now() >= longest_end ? ReplyEnd::TooLong : ReplyEnd::TimedOut;
            return out;
        }
        const std::size_t room = std::min(chunk.size(), waits.limit - out.bytes);
        ssize_t n = ::read(fd, chunk.data(), room);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) {
            out.end = ReplyEnd::Closed;
            return out;
        }
        const auto now = Clock::now();
        switch (reader.take(std::span(chunk.data(), static_cast<std::size_t>(n)))) {
            case Taken::Reply:
                out.bytes += static_cast<std::size_t>(n);
                out.end = ReplyEnd::Complete;
                return out;
            case Taken::EarlierAnswer:
                // The controller is busy, not silent: the reply's waits
                // start again, up to the longest.
                if (now >= longest_end) {
                    out.end = ReplyEnd::TooLong;
                    return out;
                }
                kept_busy = true;
                out.bytes = 0;
                deadline = std::min(std::max(deadline, after(now, waits.window)), longest_end);
                break;
            case Taken::Nothing: out.bytes += static_cast<std::size_t>(n); break;
        }
        wait_end = std::min(now + waits.gap, deadline);
    }
    out.end = ReplyEnd::Full;
    return out;
}

DrainEnd discard_input(int fd, int stop_fd, Clock::time_point first_until, std::chrono::milliseconds quiet,
                       Clock::time_point hard_end) {
    std::array<std::uint8_t, 256> chunk;
    auto wait_end = std::min(first_until, hard_end);
    for (;;) {
        auto ready = wait_readable(fd, stop_fd, until(wait_end));
        if (!ready.ok()) return is_stopped(ready.error()) ? DrainEnd::Stopped : DrainEnd::Closed;
        if (!*ready) return DrainEnd::Quiet;
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return DrainEnd::Closed;
        }
        if (n == 0) return DrainEnd::Closed;
        wait_end = std::min(Clock::now() + quiet, hard_end);
    }
}

}  // namespace qel_api_msp::detail
