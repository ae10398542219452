#pragma once
// Small blocking-I/O helpers shared by the two transmitters.

#include <chrono>
#include <cstdint>
#include <span>

#include "utils/io_error.hpp"

namespace qel_api_msp::detail {

// Writes every byte (send with MSG_NOSIGNAL on sockets, write otherwise).
qel_api_utils::IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, bool socket);

// Waits until fd is readable. false on time-out; an error when poll fails.
qel_api_utils::IoResult<bool> wait_readable(int fd, std::chrono::milliseconds timeout);

// Applies a baud rate that has no Bnnn constant (termios2, BOTHER).
qel_api_utils::IoResult<void> set_custom_baud(int fd, std::uint32_t baud_rate);

}  // namespace qel_api_msp::detail
