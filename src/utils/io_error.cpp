/*
 * Maps errno values to an IoErrorKind and the system's text, and IoError kinds to status codes:
 * from_errno builds an IoError from both helpers, and to_error picks the Error factory by kind.
 */
#include "utils/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qel_api_utils {

namespace {

// Several errno values share a kind (EACCES and EPERM both give PermissionDenied); any value not
// listed becomes Other.
IoErrorKind kind_of(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        default: return IoErrorKind::Other;
    }
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // On Linux, ENOENT reads "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", text, err);
}

IoError IoError::from_errno(int err) { return {kind_of(err), os_error_text(err)}; }

Error IoError::to_error() const {
    switch (kind) {
        case IoErrorKind::InvalidInput: return Error::invalid_argument(text);
        case IoErrorKind::TimedOut: return Error::deadline_exceeded(text);
        case IoErrorKind::NotConnected:
        case IoErrorKind::ConnectionRefused:
        case IoErrorKind::ConnectionReset: return Error::unavailable(text);
        // Kinds without a case, such as Stopped, PermissionDenied and BrokenPipe, fall here; so a
        // refused connection leaves as unavailable but a broken pipe as internal.
        default: return Error::internal(text);
    }
}

}  // namespace qel_api_utils
