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
//
// A controller's firmware carries out one command per task cycle and
// answers each, in order, so a request written behind many commands (SETs
// this process wrote a moment ago, or an earlier process before it stopped)
// gets its reply only once the answers to those have come. Such answers
// (the reader's Taken::EarlierAnswer) show the controller busy, not silent:
// each one starts the reply's waits again, and the byte limit counts only
// the reads after the one that brought it. So a silent controller fails as
// fast as ever, a busy one is waited for, and one that sends such answers
// without end fails kLongestReply after the write.
struct ReplyWaits {
    std::chrono::milliseconds first_byte;  // from the start of the read
    std::chrono::milliseconds gap;         // after each byte read
    std::chrono::milliseconds window;      // the whole reply, from the start of the read or from the
                                           // last answer to an earlier command; kNoWindow: no such bound
    std::size_t limit;                     // bytes read at most since the last earlier answer
};

inline constexpr std::chrono::milliseconds kNoWindow = std::chrono::milliseconds::max();
// How long answers to earlier commands may hold a request, from the start
// of its read, on either transport.
inline constexpr std::chrono::milliseconds kLongestReply{10000};

enum class ReplyEnd {
    Complete,  // the reader has its reply
    TimedOut,  // the waits ran out without the reply
    Closed,    // a read returned 0 (the peer closed; on a tty: nothing more)
    Full,      // `limit` bytes read without the reply
    TooLong,   // answers to earlier commands went on for kLongestReply
};

struct ReplyRead {
    std::size_t bytes = 0;  // read since the last earlier answer (all, when none came)
    ReplyEnd end = ReplyEnd::TimedOut;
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
