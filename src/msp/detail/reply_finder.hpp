#pragma once
// How the daemon tells a GET's reply from the other frames that come back
// while it waits.
//
// A flight controller's firmware answers every SET, although a SET's flag
// asks for no reply ('>' when it took the command, '!' when it refused it),
// and its answers go to whoever holds the line now. The link reads no reply
// after a SET, so such an answer shows up during the next GET's read (or is
// drained before that GET is written). A frame taken for such an answer is
// skipped with a debug line: any frame of a code the service writes only as
// a SET (set_codes.hpp), whoever wrote that SET (a start soon after a stop
// reads the firmware's answers to the earlier process's SETs), and one of
// another code that a SET written since the link's previous exchange had,
// no more of them than were written (the Dynamixel tunnel's write). So is a
// frame of code 0, the firmware's answer to a cut header the link's resync
// run completed (resync.hpp). Each of these tells the transmitter that the
// controller is still answering commands written before the request
// (Taken::EarlierAnswer, detail/fd_io.hpp). Any other frame of another code
// is skipped with the warning "Code mismatch: запросили {} получили {}".
//
// Both are owned by the daemon's worker thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "msp/codec/decode.hpp"
#include "utils/traits/transmitter.hpp"

namespace qel_api_msp::detail {

// The SETs written since the link's previous exchange whose answers the
// set-code list does not tell (their codes are not set_codes.hpp's), by
// code: the answers the firmware may still send for them.
class SetAnswersDue {
public:
    // A SET of `code` was written. A code of set_codes::kAll needs no count:
    // any answer of it is a SET's.
    void written(std::uint16_t code);
    // One answer of `code` arrived: true when one was due (and is no more).
    bool take(std::uint16_t code);
    // An exchange has ended: answers to earlier SETs are no longer expected.
    void clear() { due_.clear(); }

private:
    std::map<std::uint16_t, std::size_t> due_;
};

// Finds the reply to a GET of `code` in what comes back. A frame of another
// code answers something else (a SET, see above; an unsolicited frame): it
// is skipped and the search goes on. A frame with a bad checksum ends the
// search: its code cannot be trusted, and the request has its (failed)
// answer. Clears the decoder when built; `decoder` and `answers_due` must
// outlive it.
class ReplyFinder final : public qel_api_utils::traits::ReplyReader {
public:
    ReplyFinder(codec::Decoder& decoder, std::uint16_t code, SetAnswersDue& answers_due);

    qel_api_utils::traits::Taken take(qel_api_utils::ByteView bytes) override;

    // The reply, once found.
    const codec::MSPMessage* reply() const { return reply_ ? &*reply_ : nullptr; }

private:
    codec::Decoder& decoder_;
    std::uint16_t code_;
    SetAnswersDue& answers_due_;
    std::optional<codec::MSPMessage> reply_;
};

}  // namespace qel_api_msp::detail
