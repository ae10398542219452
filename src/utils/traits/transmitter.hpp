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

// What the bytes a reader took held for the request.
enum class Taken {
    Nothing,        // no reply yet: part of a frame, noise, a frame that answers nothing asked
    EarlierAnswer,  // an answer to a command written before the request: the
                    // controller is busy working through those, not silent
    Reply,          // the reply the request waits for: the transmitter stops reading
};

// Judges the bytes that come back after a request as they arrive. Owned by
// the caller of Transmitter::request for the length of that call.
class ReplyReader {
public:
    virtual ~ReplyReader() = default;

    // Takes the next bytes read off the line. Reply once they hold the reply
    // the request waits for; otherwise EarlierAnswer when they completed an
    // answer to a command written before the request.
    virtual Taken take(ByteView bytes) = 0;
};

class Transmitter {
public:
    virtual ~Transmitter() = default;

    // Writes the frame and hands the bytes that come back to `reader` until
    // it has its reply or the link gives up waiting; returns how many bytes
    // were read for the reply (those read since the last answer to an
    // earlier command). Input that arrived before the request (a late reply
    // to an earlier one, say) never reaches the reader.
    virtual IoResult<std::size_t> request(ByteView frame, ReplyReader& reader) = 0;
    // Writes the frame; no reply is read.
    virtual IoResult<void> send(ByteView frame) = 0;
};

}  // namespace qel_api_utils::traits
