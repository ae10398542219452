#pragma once
// The late-reply rule of the flight-controller link, shared by both
// transmitters.
//
// An exchange that ends without its reply (silence past the time-out, a cut
// frame, a failed read) may still get that reply later: the controller was
// slow, not gone. Were it left on the line, the next request would take it
// for its own answer. So after such an exchange the next write waits until
// that reply has come and gone (the line quiet for 20 ms after it) or until
// it was due for one more time-out, whichever comes first, and throws away
// whatever arrived meanwhile. A reply later than that is no longer waited
// for.
//
// Owned by a transmitter and used on the daemon's worker thread only.

#include <chrono>
#include <optional>

#include "msp/detail/fd_io.hpp"

namespace qel_api_msp::detail {

class LateReply {
public:
    // `reply_timeout`: how long the link waits for a reply.
    explicit LateReply(std::chrono::milliseconds reply_timeout) : reply_timeout_(reply_timeout) {}

    // The exchange just ended without its reply: it may come within one
    // reply time-out from now.
    void missed() { due_until_ = Clock::now() + reply_timeout_; }

    // True while a missed reply is still expected.
    bool expected() const { return due_until_.has_value(); }

    // Before a write: throws away what is waiting on `fd`, and when a missed
    // reply is expected lets it come and go first (see the header comment).
    // Forgets the missed reply either way. Closed: the line has ended (a
    // peer that closed); Stopped: the link stops.
    DrainEnd clear_line(int fd, int stop_fd);

private:
    std::chrono::milliseconds reply_timeout_;
    std::optional<Clock::time_point> due_until_;
};

}  // namespace qel_api_msp::detail
