#include "msp/detail/late_reply.hpp"

#include <algorithm>

namespace qel_api_msp::detail {

namespace {

// A late reply has come whole once the line has been quiet this long.
constexpr std::chrono::milliseconds kQuiet{20};

}  // namespace

DrainEnd LateReply::clear_line(int fd, int stop_fd) {
    const auto now = Clock::now();
    // Without a missed reply the first wait ends now: only what is waiting
    // already goes.
    const auto due_until = due_until_.value_or(now);
    due_until_.reset();
    return discard_input(fd, stop_fd, due_until, kQuiet, std::max(due_until, now) + reply_timeout_);
}

}  // namespace qel_api_msp::detail
