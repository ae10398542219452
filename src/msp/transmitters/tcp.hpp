#pragma once
// The TCP transmitter: the flight controller (or a bridge to its UART) at a
// numeric socket address. Created and used by the daemon's worker thread
// only; closes its connection when destroyed. It reconnects before a write
// when it finds the connection closed, and once when a request's write
// fails; every connection it opens starts with the resync run
// (detail/resync.hpp). Every connection it opens aborts when closed
// (SO_LINGER 0), so its close never delivers what the kernel still holds
// for the controller: at a stop, at a reconnect, and at the process's end
// however it comes (a signal that kills it, a crash), that is dropped and
// the connection reset.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "msp/detail/late_reply.hpp"
#include "utils/traits/transmitter.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_msp::transmitters::tcp {

// A parsed numeric socket address ("1.2.3.4:5" or "[::1]:5"; no host names).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;  // as given by the caller

    static std::optional<SocketAddress> parse(const std::string& text);
};

// Three timed attempts (500, 500, 700 ms) with pauses of 500, 700 and
// 1100 ms after each failure; NotConnected when all three fail. Once
// `stop_fd` (the link's stop descriptor, -1 for none) is readable, the
// attempt or pause in progress is abandoned: detail::stopped_io_error().
qel_api_utils::IoResult<qel_api_utils::UniqueFd> reconnect(const SocketAddress& addr, int stop_fd = -1);

class TcpTransmitter final : public qel_api_utils::traits::Transmitter {
public:
    // Parses (InvalidInput "invalid socket address syntax" before any
    // connect), connects within 2 s, else runs reconnect(), and writes the
    // resync run. `stop_fd` must outlive the transmitter: once it is
    // readable every wait (connect, pause, write, read, drain) ends at once
    // and the call in progress fails with detail::stopped_io_error().
    static qel_api_utils::IoResult<std::unique_ptr<TcpTransmitter>> create(const std::string& addr,
                                                                           int stop_fd = -1);

    // Discards stale input and writes the frame, then hands the reader what
    // comes back until it has its reply: within 1 s and 2048 bytes, both
    // counted again from each answer to a command written before it (a busy
    // controller, detail::ReplyWaits), but never past 10 s. Before the
    // write:
    // - detail::LateReply clears the line (a missed reply may still come);
    // - a connection the peer has closed is replaced (reconnect()).
    // A failed write reconnects and writes once more. Errors: no reply
    // within those times: TimedOut "Operation timed out"; peer closed before
    // it: ConnectionReset "Соединение закрыто"; a failed read as it is (no
    // reconnect until the next request sees the connection closed). 2048
    // bytes without the reply: their count.
    qel_api_utils::IoResult<std::size_t> request(qel_api_utils::ByteView frame,
                                                 qel_api_utils::traits::ReplyReader& reader) override;
    // Writes the frame, after the same look at the line as request(). A
    // frame is written whole however slowly the peer takes it; a stop ends
    // the write at once, with the rest of the frame unsent.
    qel_api_utils::IoResult<void> send(qel_api_utils::ByteView frame) override;

private:
    TcpTransmitter(SocketAddress addr, int stop_fd);

    // Takes a new connection, makes its close an abort, and writes the
    // resync run on it.
    qel_api_utils::IoResult<void> open_line(qel_api_utils::UniqueFd stream);
    // reconnect(), then open_line().
    qel_api_utils::IoResult<void> reopen_line();
    // Drops stale input and replaces a closed connection before a write.
    qel_api_utils::IoResult<void> ready_line();

    SocketAddress addr_;
    qel_api_utils::UniqueFd stream_;  // the connected socket
    int stop_fd_;
    detail::LateReply late_;
};

}  // namespace qel_api_msp::transmitters::tcp
