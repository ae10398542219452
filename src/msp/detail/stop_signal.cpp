#include "msp/detail/stop_signal.hpp"

#include <cerrno>
#include <cstdint>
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

qel_api_utils::IoError stopped_io_error() { return {qel_api_utils::IoErrorKind::Stopped, "link stopped"}; }

bool is_stopped(const qel_api_utils::IoError& error) { return error.kind == qel_api_utils::IoErrorKind::Stopped; }

}  // namespace qel_api_msp::detail
