#pragma once
// I/O errors of the flight-controller link. An error carries a kind (what a
// caller may branch on: TimedOut, NotConnected, ...) and the text the system
// shows. Errors that come from the operating system read
// "<strerror> (os error N)".

#include <string>
#include <utility>

#include "utils/result.hpp"

namespace qel_api_utils {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    TimedOut,
    Interrupted,
    // The link was told to stop: no failure of the line, and nobody waits
    // for the error's text.
    Stopped,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;

    // The error of a failed system call, kind derived from errno.
    static IoError from_errno(int err);
    static IoError other(std::string t) { return {IoErrorKind::Other, std::move(t)}; }
    static IoError timed_out() { return {IoErrorKind::TimedOut, "Operation timed out"}; }

    // The same failure as a system-wide Error with this text; the code only
    // matters where the error leaves as a status.
    Error to_error() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

// A value or an IoError.
template <class T>
using IoResult = BasicResult<T, IoError>;

// The system's text of an errno value as this system shows it:
// "<strerror> (os error N)".
std::string os_error_text(int err);

}  // namespace qel_api_utils
