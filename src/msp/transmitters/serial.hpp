#pragma once
// The serial-port transmitter: the flight controller on a tty in raw mode,
// 8N1, no flow control, DTR left as it is. Created and used by the daemon's
// worker thread only; closes the device when destroyed.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/traits/transmitter.hpp"

namespace qel_api_msp::transmitters::serial {

class SerialTransmitter final : public qel_api_utils::traits::Transmitter {
public:
    // Opens and configures the device; any failure is kind Other.
    static qel_api_utils::IoResult<std::unique_ptr<SerialTransmitter>> create(const std::string& path,
                                                                              std::uint32_t baud_rate);
    ~SerialTransmitter() override;
    SerialTransmitter(const SerialTransmitter&) = delete;
    SerialTransmitter& operator=(const SerialTransmitter&) = delete;

    // Discards stale input, writes the frame and reads the reply: the first
    // byte must come within 200 ms (else TimedOut "Operation timed out");
    // reading then ends at the end of the first complete frame, after 200 ms
    // of silence, or at 2048 bytes. Nothing read: Other "No response".
    qel_api_utils::IoResult<std::vector<std::uint8_t>> request(std::span<const std::uint8_t> frame) override;
    qel_api_utils::IoResult<void> send(std::span<const std::uint8_t> frame) override;

private:
    explicit SerialTransmitter(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qel_api_msp::transmitters::serial
