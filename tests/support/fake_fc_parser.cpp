/*
 * Parses MSP frames one byte at a time with a state machine: '$', then 'M' or 'X' for version 1 or
 * 2, then a direction byte, then a v1 or v2 header, the payload and a final checksum byte. Every
 * header and payload byte after the direction is also appended to checked_, which finish uses to
 * check the frame with XOR for v1 or CRC-8 for v2. Decoded fields build up in frame_, which is
 * handed out only when the checksum matches. The state persists between calls, so a frame may
 * arrive across any number of reads.
 */
#include "fake_fc_parser.hpp"

#include "fake_fc.hpp"

namespace qel_test_support {

FirmwareParser::Step FirmwareParser::take(std::uint8_t byte) {
    // Any unexpected byte in the first three states drops the partial frame and reports the byte
    // as outside a frame. That byte is not checked again as a new '$', so in "$$M" the second '$'
    // and the 'M' are both reported as outside.
    auto start_over = [&] {
        state_ = State::Idle;
        return Step{std::nullopt, true};
    };
    switch (state_) {
        case State::Idle:
            if (byte != '$') return start_over();
            state_ = State::Dollar;
            return {};
        case State::Dollar:
            if (byte != 'M' && byte != 'X') return start_over();
            // A fresh frame is started only once the version letter is known, so fields left over
            // from a dropped or finished frame never leak into the next one.
            frame_ = ReceivedFrame{};
            frame_.version = byte == 'M' ? 1 : 2;
            state_ = State::Direction;
            return {};
        case State::Direction:
            if (byte != '<' && byte != '>' && byte != '!') return start_over();
            frame_.direction = byte;
            checked_.clear();
            // The checksum covers neither '$', the version letter nor the direction, so checked_
            // starts empty here.
            state_ = frame_.version == 1 ? State::V1Size : State::V2Flag;
            return {};
        case State::V1Size:
            checked_.push_back(byte);
            length_ = byte;
            state_ = State::V1Code;
            return {};
        case State::V1Code:
            checked_.push_back(byte);
            frame_.code = byte;
            // A size of 255 announces a jumbo frame: a 16-bit length follows.
            if (length_ == 255) {
                state_ = State::V1LengthLow;
            } else {
                header_done();
            }
            return {};
        case State::V1LengthLow:
        case State::V2LengthLow:
            checked_.push_back(byte);
            length_ = byte;
            state_ = state_ == State::V1LengthLow ? State::V1LengthHigh : State::V2LengthHigh;
            return {};
        case State::V1LengthHigh:
        case State::V2LengthHigh:
            checked_.push_back(byte);
            // Jumbo v1 and all v2 lengths are little-endian. For example, low 0x10 and high 0x01
            // give 0x0110 = 272 payload bytes.
            length_ |= static_cast<std::size_t>(byte) << 8;
            header_done();
            return {};
        case State::V2Flag:
            checked_.push_back(byte);
            frame_.flag = byte;
            state_ = State::V2CodeLow;
            return {};
        case State::V2CodeLow:
            checked_.push_back(byte);
            frame_.code = byte;
            state_ = State::V2CodeHigh;
            return {};
        case State::V2CodeHigh:
            checked_.push_back(byte);
            // The code is little-endian as well: low 0x01 and high 0x1F give 0x1F01.
            frame_.code |= static_cast<std::uint16_t>(byte << 8);
            state_ = State::V2LengthLow;
            return {};
        case State::Payload:
            checked_.push_back(byte);
            frame_.payload.push_back(byte);
            // The payload size is compared after each push, so a declared length of 0 never
            // reaches this state (see header_done).
            if (frame_.payload.size() == length_) state_ = State::Checksum;
            return {};
        case State::Checksum:
            state_ = State::Idle;
            return {finish(byte)};
    }
    return {};
}

// A zero length skips Payload, because the equality test there would never fire on an empty
// payload.
void FirmwareParser::header_done() { state_ = length_ == 0 ? State::Checksum : State::Payload; }

std::optional<ReceivedFrame> FirmwareParser::finish(std::uint8_t checksum) {
    std::uint8_t expected = 0;
    if (frame_.version == 1) {
        for (auto b : checked_) expected ^= b;
    } else {
        // v2 runs CRC-8 over the flag, both code bytes, both length bytes and the payload.
        expected = FakeFc::crc8(checked_.data(), checked_.size());
    }
    if (checksum != expected) return std::nullopt;
    // Moving frame_ out is harmless here, because the Dollar state overwrites it before the next
    // frame uses it.
    return std::move(frame_);
}

}  // namespace qel_test_support
