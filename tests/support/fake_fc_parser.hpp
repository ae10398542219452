#pragma once
// What the fake flight controller reads: frames, and how a flight
// controller's firmware reads them byte by byte.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/bytes.hpp"

namespace qel_test_support {

using qel_api_utils::Bytes;

struct ReceivedFrame {
    int version = 1;          // 1 or 2
    std::uint8_t flag = 0;    // v2 only
    std::uint8_t direction = '<';
    std::uint16_t code = 0;
    Bytes payload;
};

// The MSP parser of a flight controller's firmware: one byte at a time, with
// no inter-byte time-out and no size limit (a frame waits for as many bytes
// as its length field declares), its state kept for as long as the
// controller runs, across TCP connections too. Bytes read while it waits
// for a frame to start (and a byte that breaks off a frame's first bytes)
// are outside a frame, where firmware acts on some of them ('R' reboots it,
// '#' and 0x02 open its command line). A frame whose checksum fails is
// dropped. Not thread-safe: one serving thread feeds it.
class FirmwareParser {
public:
    struct Step {
        std::optional<ReceivedFrame> frame;  // `byte` completed one that passes its checksum
        bool outside = false;                // `byte` was read outside a frame
    };
    Step take(std::uint8_t byte);

private:
    enum class State { Idle, Dollar, Direction, V1Size, V1Code, V1LengthLow, V1LengthHigh, V2Flag, V2CodeLow, V2CodeHigh, V2LengthLow, V2LengthHigh, Payload, Checksum };

    // After the header: the payload, or the checksum when there is none.
    void header_done();
    std::optional<ReceivedFrame> finish(std::uint8_t checksum);

    State state_ = State::Idle;
    ReceivedFrame frame_;
    std::size_t length_ = 0;
    Bytes checked_;  // the bytes the checksum covers
};

}  // namespace qel_test_support
