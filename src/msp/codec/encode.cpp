/*
 * Builds MSP request frames into a reused buffer. encode picks a version 1 frame for small codes
 * and payloads and otherwise defers to encode_v2, and both return a copy of the buffer. The CRC
 * table is computed at compile time and serves, through crc8_dvb_s2, both encode_v2 and the
 * decoder's version 2 checksum.
 */
#include "msp/codec/encode.hpp"

#include <array>

namespace qel_api_msp::codec {

namespace {

// Entry i is the register after feeding byte i into a zero register and shifting out the top bit
// eight times, so one lookup replaces eight shift steps per byte.
constexpr std::array<std::uint8_t, 256> make_crc_table() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t crc = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5) : static_cast<std::uint8_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

// Both operands are 8-bit, so crc ^ byte is always an index in 0..255.
std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::uint8_t byte) { return kCrcTable[crc ^ byte]; }

qel_api_utils::IoResult<qel_api_utils::Bytes> Encoder::encode(std::uint16_t code, qel_api_utils::ByteView payload) {
    // For example, code 10 with no payload gives '$' 'M' '<' 0 10 and checksum 0 ^ 10 = 10. A
    // 255-byte payload goes to version 2, because a length byte of 255 would be read by the
    // decoder as a jumbo frame.
    if (code < 255 && payload.size() < 255) {
        buffer_.clear();
        const auto len = static_cast<std::uint8_t>(payload.size());
        const auto code8 = static_cast<std::uint8_t>(code);
        buffer_.insert(buffer_.end(), {'$', 'M', '<', len, code8});
        buffer_.insert(buffer_.end(), payload.begin(), payload.end());
        std::uint8_t checksum = len ^ code8;
        for (auto b : payload) checksum ^= b;
        buffer_.push_back(checksum);
        return qel_api_utils::Bytes(buffer_);
    }
    if (payload.size() > kMaxPayloadLength) {
        return qel_api_utils::IoError{qel_api_utils::IoErrorKind::InvalidInput,
                                      "Size of data over that max of MSP v2 (65535 bytes)"};
    }
    return encode_v2(code, payload, 0);
}

qel_api_utils::IoResult<qel_api_utils::Bytes> Encoder::encode_v2(std::uint16_t code, qel_api_utils::ByteView payload,
                                                                 std::uint8_t flag) {
    buffer_.clear();
    // Code and length are written low byte first, so code 300 gives 44 and then 1.
    buffer_.insert(buffer_.end(), {'$', 'X', '<', flag, static_cast<std::uint8_t>(code & 0xFF),
                                   static_cast<std::uint8_t>(code >> 8)});
    if (payload.size() > kMaxPayloadLength) {
        return qel_api_utils::IoError::other("out of range integral type conversion attempted");
    }
    const auto len = static_cast<std::uint16_t>(payload.size());
    buffer_.push_back(static_cast<std::uint8_t>(len & 0xFF));
    buffer_.push_back(static_cast<std::uint8_t>(len >> 8));
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    // The v2 checksum covers flag, code, length and payload: everything after
    // the direction byte.
    std::uint8_t crc = 0;
    for (std::size_t i = 3; i < buffer_.size(); ++i) crc = crc8_dvb_s2(crc, buffer_[i]);
    buffer_.push_back(crc);
    return qel_api_utils::Bytes(buffer_);
}

}  // namespace qel_api_msp::codec
