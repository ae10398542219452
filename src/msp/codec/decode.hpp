#pragma once
// MSP reply frames: version 1, version 1 jumbo (length byte 255 followed by
// a 16-bit length) and version 2, read with a byte-wise state machine whose
// state survives between calls, so a frame may arrive in pieces. Owned by the
// daemon's worker thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/bytes.hpp"

namespace qel_api_msp::codec {

// One decoded frame. A frame with a wrong checksum is still handed out,
// marked with crc_error; is_error means the direction byte was '!'.
struct MSPMessage {
    qel_api_utils::Bytes payload;
    std::uint16_t code = 0;
    bool crc_error = false;
    bool is_error = false;

    friend bool operator==(const MSPMessage&, const MSPMessage&) = default;
};

enum class DecoderState {
    Idle,
    Header,
    Direction,
    V1Length,
    V1Code,
    JumboLengthLow,
    JumboLengthHigh,
    V2Flag,
    V2CodeLow,
    V2CodeHigh,
    V2LengthLow,
    V2LengthHigh,
    Payload,
    Checksum,
};

class Decoder {
public:
    explicit Decoder(std::size_t initial_capacity = 2048) { buffer_.reserve(initial_capacity); }

    // Feeds every byte through the state machine and returns the frames
    // completed during this call, in arrival order. Noise between frames is
    // skipped; a broken header abandons that frame silently, and a '$' in
    // place of a header byte starts the next one.
    std::vector<MSPMessage> decode_bytes(qel_api_utils::ByteView bytes);

    // Forgets any frame in progress.
    void clear();

    DecoderState state() const { return state_; }

private:
    void feed(std::uint8_t byte, std::vector<MSPMessage>& out);
    void finish(std::uint8_t received, std::vector<MSPMessage>& out);
    void after_length();
    void restart_or_clear(std::uint8_t byte);

    // Frame bytes between the direction byte and the checksum byte.
    qel_api_utils::Bytes buffer_;
    std::uint16_t expected_length_ = 0;
    std::uint16_t payload_count_ = 0;
    std::uint16_t code_ = 0;
    DecoderState state_ = DecoderState::Idle;
    std::uint8_t version_ = 0;
    std::uint8_t direction_ = 0;
};

}  // namespace qel_api_msp::codec
