#include "msp/detail/stop_signal.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace qel_api_msp::detail {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void StopSignal::signal() const {
    // The counter is never read back, so it stays non-zero (readable) for
    // good; a full counter (EAGAIN) is readable already.
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd_.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool StopSignal::signalled() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

qel_api_utils::IoError stopped_io_error() { return {qel_api_utils::IoErrorKind::Interrupted, "link stopped"}; }

bool is_stopped(const qel_api_utils::IoError& error) {
    return error.kind == qel_api_utils::IoErrorKind::Interrupted && error.text == "link stopped";
}

}  // namespace qel_api_msp::detail
