#pragma once
// The TCP transmitter: the flight controller (or a bridge to its UART) at a
// numeric socket address. Created and used by the daemon's worker thread
// only; closes its connection when destroyed. A failed write in request()
// reconnects once; nothing else reconnects.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/traits/transmitter.hpp"

namespace qel_api_msp::transmitters::tcp {

// A parsed numeric socket address ("1.2.3.4:5" or "[::1]:5"; no host names).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;  // as given by the caller

    static std::optional<SocketAddress> parse(const std::string& text);
};

// An owned socket descriptor.
class Stream {
public:
    explicit Stream(int fd = -1) : fd_(fd) {}
    Stream(Stream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Stream& operator=(Stream&& o) noexcept;
    ~Stream();
    int fd() const { return fd_; }

private:
    int fd_;
};

// Three timed attempts (500, 500, 700 ms) with pauses of 500, 700 and
// 1100 ms after each failure; NotConnected when all three fail.
qel_api_utils::IoResult<Stream> reconnect(const SocketAddress& addr);

class TcpTransmitter final : public qel_api_utils::traits::Transmitter {
public:
    // Parses (InvalidInput "invalid socket address syntax" before any
    // connect), connects within 2 s, else runs reconnect().
    static qel_api_utils::IoResult<std::unique_ptr<TcpTransmitter>> create(const std::string& addr);

    // Drains stale input, writes the frame (reconnecting once when the write
    // fails) and reads until the bytes hold one complete frame or 2048 bytes.
    // No complete frame within 1 s: TimedOut "Operation timed out". Peer
    // closed before that: ConnectionReset "Соединение закрыто". A failed
    // read is returned as it is and never reconnects.
    qel_api_utils::IoResult<std::vector<std::uint8_t>> request(std::span<const std::uint8_t> frame) override;
    qel_api_utils::IoResult<void> send(std::span<const std::uint8_t> frame) override;

private:
    TcpTransmitter(SocketAddress addr, Stream stream) : addr_(std::move(addr)), stream_(std::move(stream)) {}

    SocketAddress addr_;
    Stream stream_;
};

}  // namespace qel_api_msp::transmitters::tcp
