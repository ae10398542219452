#pragma once
// The flight-controller transport seen by the MSP daemon: one call writes one
// finished frame. A transmitter is owned by the daemon's worker thread, which
// is its only caller; it may be created on one thread and used on another,
// but it is never shared.

#include <cstddef>
#include <cstdint>

#include "utils/bytes.hpp"
#include "utils/io_error.hpp"

namespace qel_api_utils::traits {

// Judges the bytes that come back after a request as they arrive. Owned by
// the caller of Transmitter::request for the length of that call.
class ReplyReader {
public:
    virtual ~ReplyReader() = default;

    // Takes the next bytes read off the line; true once they hold the reply
    // the request waits for (the transmitter then stops reading).
    virtual bool take(ByteView bytes) = 0;
};

class Transmitter {
public:
    virtual ~Transmitter() = default;

    // Writes the frame and hands the bytes that come back to `reader` until
    // it has its reply or the link gives up waiting; returns how many bytes
    // were read. Input that arrived before the request (a late reply to an
    // earlier one, say) never reaches the reader.
    virtual IoResult<std::size_t> request(ByteView frame, ReplyReader& reader) = 0;
    // Writes the frame; no reply is read.
    virtual IoResult<void> send(ByteView frame) = 0;
};

}  // namespace qel_api_utils::traits
