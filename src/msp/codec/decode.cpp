/*
 * Turns a byte stream into MSP reply frames, with feed advancing a state machine one byte at a
 * time. The header states settle version and direction, the length and code states collect their
 * fields into buffer_, and Payload counts bytes up to expected_length_. The checksum byte makes
 * finish verify the frame, emit a message and reset. buffer_ gathers exactly the bytes each
 * version's checksum covers, so finish can both check it and cut the payload out at a fixed
 * offset.
 */
#include "msp/codec/decode.hpp"

#include "msp/codec/encode.hpp"

namespace qel_api_msp::codec {

namespace {

// All three bytes are accepted as a direction; only '!' changes the output, by setting is_error.
bool is_direction(std::uint8_t b) { return b == '<' || b == '>' || b == '!'; }

}  // namespace

void Decoder::clear() {
    buffer_.clear();
    expected_length_ = 0;
    payload_count_ = 0;
    code_ = 0;
    version_ = 0;
    direction_ = 0;
    state_ = DecoderState::Idle;
}

// An empty input returns an empty vector and leaves any frame in progress untouched.
std::vector<MSPMessage> Decoder::decode_bytes(qel_api_utils::ByteView bytes) {
    std::vector<MSPMessage> out;
    for (auto b : bytes) feed(b, out);
    return out;
}

// A '$' where a header byte was expected starts a new frame: a stray "$M"
// or "$$" right before a reply must not cost the reply.
void Decoder::restart_or_clear(std::uint8_t b) {
    clear();
    // For example, "$$M>" clears at the second '$' and stays in Header, so the following 'M' is
    // read as the header byte.
    if (b == '$') state_ = DecoderState::Header;
}

void Decoder::after_length() {
    // A zero-length frame skips Payload because the next byte is already the checksum; otherwise
    // Payload would wait for a payload byte that never comes.
    if (expected_length_ == 0) {
        state_ = DecoderState::Checksum;
    } else {
        payload_count_ = 0;
        state_ = DecoderState::Payload;
    }
}

void Decoder::feed(std::uint8_t b, std::vector<MSPMessage>& out) {
    switch (state_) {
        case DecoderState::Idle:
            if (b == '$') {
                clear();
                state_ = DecoderState::Header;
            }
            break;
        case DecoderState::Header:
            if (b == 'M') {
                version_ = 1;
                state_ = DecoderState::Direction;
            } else if (b == 'X') {
                version_ = 2;
                state_ = DecoderState::Direction;
            } else {
                restart_or_clear(b);
            }
            break;
        case DecoderState::Direction:
            if (is_direction(b)) {
                direction_ = b;
                state_ = version_ == 1 ? DecoderState::V1Length : DecoderState::V2Flag;
            } else {
                restart_or_clear(b);
            }
            break;
        case DecoderState::V1Length:
            // The length and code go into buffer_ because the version 1 checksum xors them along
            // with the payload.
            expected_length_ = b;
            buffer_.push_back(b);
            state_ = DecoderState::V1Code;
            break;
        case DecoderState::V1Code:
            code_ = b;
            buffer_.push_back(b);
            // A length byte of 255 marks a jumbo frame, whose real length follows the code as two
            // bytes.
            if (expected_length_ == 255) {
                state_ = DecoderState::JumboLengthLow;
            } else {
                after_length();
            }
            break;
        case DecoderState::JumboLengthLow:
            expected_length_ = b;
            buffer_.push_back(b);
            state_ = DecoderState::JumboLengthHigh;
            break;
        case DecoderState::JumboLengthHigh:
            // The length is little-endian: low byte 44 then high byte 1 gives 44 + 1 * 256 = 300.
            expected_length_ = static_cast<std::uint16_t>(expected_length_ + b * 256);
            buffer_.push_back(b);
            after_length();
            break;
        case DecoderState::V2Flag:
            buffer_.push_back(b);
            state_ = DecoderState::V2CodeLow;
            break;
        case DecoderState::V2CodeLow:
            code_ = b;
            buffer_.push_back(b);
            state_ = DecoderState::V2CodeHigh;
            break;
        case DecoderState::V2CodeHigh:
            code_ = static_cast<std::uint16_t>(code_ + b * 256);
            buffer_.push_back(b);
            state_ = DecoderState::V2LengthLow;
            break;
        case DecoderState::V2LengthLow:
            expected_length_ = b;
            buffer_.push_back(b);
            state_ = DecoderState::V2LengthHigh;
            break;
        case DecoderState::V2LengthHigh:
            expected_length_ = static_cast<std::uint16_t>(expected_length_ + b * 256);
            buffer_.push_back(b);
            after_length();
            break;
        case DecoderState::Payload:
            buffer_.push_back(b);
            // Bytes inside the payload, '$' included, are data and never restart a frame.
            if (++payload_count_ == expected_length_) state_ = DecoderState::Checksum;
            break;
        case DecoderState::Checksum:
            finish(b, out);
            break;
    }
}

void Decoder::finish(std::uint8_t received, std::vector<MSPMessage>& out) {
    std::uint8_t computed = 0;
    std::size_t offset = 0;
    if (version_ == 1) {
        for (auto x : buffer_) computed ^= x;
        // In version 1, buffer_[0] is the length byte. A value of 255 means length, code and two
        // jumbo length bytes precede the payload (offset 4); otherwise only length and code do
        // (offset 2). In version 2, the flag, two code bytes and two length bytes come first
        // (offset 5).
        offset = (!buffer_.empty() && buffer_[0] == 255) ? 4 : 2;
    } else {
        for (auto x : buffer_) computed = crc8_dvb_s2(computed, x);
        offset = 5;
    }
    MSPMessage msg;
    msg.code = code_;
    if (expected_length_ != 0 && buffer_.size() > offset) {
        msg.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), buffer_.end());
    }
    // A checksum mismatch still emits the message, marked with crc_error, and the decoder resets
    // either way.
    msg.crc_error = received != computed;
    msg.is_error = direction_ == '!';
    out.push_back(std::move(msg));
    clear();
}

}  // namespace qel_api_msp::codec
