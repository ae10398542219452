#include "msp/detail/fd_io.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel_api_msp::detail {

qel_api_utils::IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, bool socket) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return qel_api_utils::IoError::from_errno(errno);
        }
        if (n == 0) return qel_api_utils::IoError{qel_api_utils::IoErrorKind::Other, "failed to write whole buffer"};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

qel_api_utils::IoResult<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return qel_api_utils::IoError::from_errno(errno);
        }
        // A hang-up or error counts as readable: the read reports it.
        return r > 0;
    }
}

}  // namespace qel_api_msp::detail
