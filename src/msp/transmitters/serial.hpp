#pragma once
// The serial-port transmitter: the flight controller on a tty in raw mode,
// 8N1, no flow control, DTR left as it is. Created and used by the daemon's
// worker thread only; closes the device when destroyed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/traits/transmitter.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_msp::transmitters::serial {

class SerialTransmitter final : public qel_api_utils::traits::Transmitter {
public:
    // Opens and configures the device; any failure is kind Other.
    static qel_api_utils::IoResult<std::unique_ptr<SerialTransmitter>> create(const std::string& path,
                                                                              std::uint32_t baud_rate);

    // Discards stale input, writes the frame and hands the reader what comes
    // back until it has its reply: the first byte must come within 200 ms
    // (else TimedOut "Operation timed out"); then 200 ms of silence or 2048
    // bytes end the read and their count is returned (the reader judges
    // them). Nothing read: Other "No response". After an exchange that ended
    // without its reply, input is discarded before the write until that
    // reply has come (the line quiet for 20 ms after it) or was due for
    // 200 ms, so a late reply never passes for the next one.
    qel_api_utils::IoResult<std::size_t> request(qel_api_utils::ByteView frame,
                                                 qel_api_utils::traits::ReplyReader& reader) override;
    qel_api_utils::IoResult<void> send(qel_api_utils::ByteView frame) override;

private:
    explicit SerialTransmitter(qel_api_utils::UniqueFd fd) : fd_(std::move(fd)) {}
    qel_api_utils::UniqueFd fd_;  // the open tty
    // Set when an exchange ended without its reply: until when it may come.
    std::optional<std::chrono::steady_clock::time_point> late_until_;
};

}  // namespace qel_api_msp::transmitters::serial
