#pragma once
// Small I/O helpers shared by the two transmitters. The line's descriptor
// is non-blocking; every wait is a poll on it beside `stop_fd` (the link's
// stop descriptor, -1 for none) and ends with stopped_io_error() once that
// is readable.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "utils/bytes.hpp"
#include "utils/io_error.hpp"
#include "utils/traits/transmitter.hpp"

namespace qel_api_msp::detail {

using Clock = std::chrono::steady_clock;

// Writes every byte (send with MSG_NOSIGNAL on sockets, write otherwise),
// however slowly the line takes them: no time-out. While the line takes
// nothing it waits beside the stop; a stop abandons the rest of the bytes
// and returns stopped_io_error(), also when part of them went out. Once the
// link has stopped, nothing is written.
qel_api_utils::IoResult<void> write_all(int fd, int stop_fd, qel_api_utils::ByteView bytes, bool socket);

// Waits until fd is readable. false on time-out; an error when poll fails
// or the link stops.
qel_api_utils::IoResult<bool> wait_readable(int fd, int stop_fd, std::chrono::milliseconds timeout);

// Waits until the link stops or `timeout` passes; true when it stopped.
bool wait_stopped(int stop_fd, std::chrono::milliseconds timeout);

// Whether the link has stopped by now; never waits.
bool has_stopped(int stop_fd);

// Applies a baud rate that has no Bnnn constant (termios2, BOTHER).
qel_api_utils::IoResult<void> set_custom_baud(int fd, std::uint32_t baud_rate);

// How long a reply may keep the line waiting.
struct ReplyWaits {
    std::chrono::milliseconds first_byte;  // from the start of the read
    std::chrono::milliseconds gap;         // after each byte read
    Clock::time_point deadline;            // never read past this
    std::size_t limit;                     // bytes read at most
};

enum class ReplyEnd {
    Complete,  // the reader has its reply
    Silent,    // no byte within the waits
    Closed,    // a read returned 0 (the peer closed; on a tty: nothing more)
    Full,      // `limit` bytes read without the reply
};

struct ReplyRead {
    std::size_t bytes = 0;
    ReplyEnd end = ReplyEnd::Silent;
};

// Reads what follows a request and hands it to `reader` until one of the
// endings above. A failed read is returned as it is.
qel_api_utils::IoResult<ReplyRead> read_reply(int fd, int stop_fd, qel_api_utils::traits::ReplyReader& reader,
                                              const ReplyWaits& waits);

enum class DrainEnd {
    Quiet,    // the line went quiet
    Closed,   // a read returned 0 (on a socket: the peer has closed) or failed
    Stopped,  // the link stops
};

// Throws input away: before any byte has come, waits for one until
// `first_until` (a time already past: only what is waiting now); after a
// byte, until the line has been quiet for `quiet`; never past `hard_end`.
DrainEnd discard_input(int fd, int stop_fd, Clock::time_point first_until, std::chrono::milliseconds quiet,
                       Clock::time_point hard_end);

}  // namespace qel_api_msp::detail
