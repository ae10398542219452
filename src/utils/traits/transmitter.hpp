#pragma once
// The flight-controller transport seen by the MSP daemon: one call writes one
// finished frame. A transmitter is owned by the daemon's worker thread, which
// is its only caller; it may be created on one thread and used on another,
// but it is never shared.

#include <cstdint>
#include <span>
#include <vector>

#include "utils/io_error.hpp"

namespace qel_api_utils::traits {

class Transmitter {
public:
    virtual ~Transmitter() = default;

    // Writes the frame and returns the reply bytes that came back.
    virtual IoResult<std::vector<std::uint8_t>> request(std::span<const std::uint8_t> frame) = 0;
    // Writes the frame; no reply is read.
    virtual IoResult<void> send(std::span<const std::uint8_t> frame) = 0;
};

}  // namespace qel_api_utils::traits
