#pragma once
// Errors travel as values: every fallible call across a file boundary returns
// Result<T>. The codes mirror gRPC status codes one to one, so the seam to a
// grpc::Status (and from there to HTTP) is a plain cast.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace qel_api_utils {

enum class ErrorCode : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// An error as the system shows it: a code and the display text.
struct Error {
    ErrorCode code = ErrorCode::Unknown;
    std::string text;

    static Error cancelled(std::string t) { return {ErrorCode::Cancelled, std::move(t)}; }
    static Error unknown(std::string t) { return {ErrorCode::Unknown, std::move(t)}; }
    static Error invalid_argument(std::string t) { return {ErrorCode::InvalidArgument, std::move(t)}; }
    static Error deadline_exceeded(std::string t) { return {ErrorCode::DeadlineExceeded, std::move(t)}; }
    static Error not_found(std::string t) { return {ErrorCode::NotFound, std::move(t)}; }
    static Error already_exists(std::string t) { return {ErrorCode::AlreadyExists, std::move(t)}; }
    static Error failed_precondition(std::string t) { return {ErrorCode::FailedPrecondition, std::move(t)}; }
    static Error out_of_range(std::string t) { return {ErrorCode::OutOfRange, std::move(t)}; }
    static Error unimplemented(std::string t) { return {ErrorCode::Unimplemented, std::move(t)}; }
    static Error internal(std::string t) { return {ErrorCode::Internal, std::move(t)}; }
    static Error unavailable(std::string t) { return {ErrorCode::Unavailable, std::move(t)}; }
    static Error data_loss(std::string t) { return {ErrorCode::DataLoss, std::move(t)}; }

    friend bool operator==(const Error&, const Error&) = default;
};

// A value or an error of type E, never neither. Test ok(), then use * or ->.
template <class T, class E>
class [[nodiscard]] BasicResult {
public:
    BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }

    T& operator*() & { assert(ok()); return std::get<0>(v_); }
    const T& operator*() const& { assert(ok()); return std::get<0>(v_); }
    T&& operator*() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { assert(ok()); return &std::get<0>(v_); }
    const T* operator->() const { assert(ok()); return &std::get<0>(v_); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
public:
    BasicResult() = default;
    BasicResult(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }

    const E& error() const& { assert(!ok()); return error_; }
    E&& error() && { assert(!ok()); return std::move(error_); }

private:
    E error_;
    bool failed_ = false;
};

// A value or an Error.
template <class T>
using Result = BasicResult<T, Error>;

// Success of Result<void>, spelled out at return sites.
inline Result<void> ok_result() { return {}; }

}  // namespace qel_api_utils

// Propagation: `QEL_TRY(var, expr);` evaluates expr (any BasicResult) into a
// new local `var`; on failure the enclosing function returns var's error
// unchanged, otherwise the code after it uses *var. QEL_CO_TRY is the same
// for a coroutine (expr may itself be a co_await). Sites that convert the
// error, or handle an expected ending first, stay written out.
#define QEL_TRY(var, expr) \
    auto var = (expr);     \
    if (!var.ok()) return std::move(var).error()
#define QEL_CO_TRY(var, expr) \
    auto var = (expr);        \
    if (!var.ok()) co_return std::move(var).error()
