#pragma once
// I/O errors of the flight-controller link. An error carries a kind (what a
// caller may branch on: TimedOut, NotConnected, ...) and the text the system
// shows. Errors that come from the operating system read
// "<strerror> (os error N)".

#include <cassert>
#include <string>
#include <utility>
#include <variant>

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

// A value or an IoError, never neither. Test ok(), then use * or ->.
template <class T>
class [[nodiscard]] IoResult {
public:
    IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    IoResult(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& operator*() & { assert(ok()); return std::get<0>(v_); }
    const T& operator*() const& { assert(ok()); return std::get<0>(v_); }
    T&& operator*() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { assert(ok()); return &std::get<0>(v_); }
    const T* operator->() const { assert(ok()); return &std::get<0>(v_); }

    const IoError& error() const& { assert(!ok()); return std::get<1>(v_); }
    IoError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
public:
    IoResult() = default;
    IoResult(IoError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const IoError& error() const& { assert(!ok()); return error_; }
    IoError&& error() && { assert(!ok()); return std::move(error_); }

private:
    IoError error_;
    bool failed_ = false;
};

}  // namespace qel_api_utils
