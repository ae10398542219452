#pragma once
// MSP request frames. Version 1: "$M<" len code payload xor(len..payload).
// Version 2: "$X<" flag code16 len16 payload crc8, all little-endian, with
// the CRC-8/DVB-S2 checksum over flag..payload. The encoder never writes a
// version 1 jumbo frame. Owned by the daemon's worker thread.

#include <cstddef>
#include <cstdint>

#include "utils/bytes.hpp"
#include "utils/io_error.hpp"

namespace qel_api_msp::codec {

// The largest payload any MSP frame can carry (v2's 16-bit length).
inline constexpr std::size_t kMaxPayloadLength = 65535;

// One step of CRC-8/DVB-S2 (polynomial 0xD5, initial value 0, no reflection,
// no final xor), table driven.
std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::uint8_t byte);

class Encoder {
public:
    explicit Encoder(std::size_t initial_capacity = 512) { buffer_.reserve(initial_capacity); }

    // Version 1 when code < 255 and the payload is shorter than 255 bytes,
    // otherwise version 2 with flag 0. Over 65535 payload bytes: InvalidInput.
    qel_api_utils::IoResult<qel_api_utils::Bytes> encode(std::uint16_t code, qel_api_utils::ByteView payload);
    // Always version 2. Over 65535 payload bytes: Other.
    qel_api_utils::IoResult<qel_api_utils::Bytes> encode_v2(std::uint16_t code, qel_api_utils::ByteView payload,
                                                            std::uint8_t flag);

private:
    qel_api_utils::Bytes buffer_;  // reused; every call hands out a copy
};

}  // namespace qel_api_msp::codec
