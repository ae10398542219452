#pragma once
// Dynamixel protocol 1.0 packets, carried to the servo bus behind the flight
// controller inside the custom MSP commands 0x3000 (an instruction packet)
// and 0x3001 (the device's status packet). Both packets have one layout:
//   FF FF id len(n+2) instruction-or-error params... checksum
// with checksum = ~(id + len + instruction-or-error + params) & 0xFF.

#include <cstdint>
#include <string>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::dxl {

namespace protocol {

// Errors of a Dynamixel exchange. Only their debug text exists
// ("BadPacket", "StatusError(4)", ...).
class DxlError {
public:
    enum class Kind { BadPacket, ChecksumError, Timeout, StatusError, EmptyResponse };

    static DxlError bad_packet() { return DxlError(Kind::BadPacket); }
    static DxlError checksum_error() { return DxlError(Kind::ChecksumError); }
    static DxlError timeout() { return DxlError(Kind::Timeout); }
    static DxlError status_error(std::uint8_t error_byte) { return DxlError(Kind::StatusError, error_byte); }
    static DxlError empty_response() { return DxlError(Kind::EmptyResponse); }

    Kind kind() const { return kind_; }
    std::uint8_t status() const { return status_; }  // StatusError only
    std::string debug_text() const;

    friend bool operator==(const DxlError&, const DxlError&) = default;

private:
    explicit DxlError(Kind kind, std::uint8_t status = 0) : kind_(kind), status_(status) {}
    Kind kind_;
    std::uint8_t status_;
};

// A value or a DxlError.
template <class T>
using DxlResult = qel_api_utils::BasicResult<T, DxlError>;

}  // namespace protocol

namespace v1 {

// Instruction codes.
inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kRead = 2;
inline constexpr std::uint8_t kWrite = 3;

// The packet for `id` (not range-checked here), or BadPacket when there are
// 254 or more parameters (the length byte n + 2 must fit in 8 bits).
protocol::DxlResult<qel_api_utils::Bytes> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                             qel_api_utils::ByteView params);

// The parameters of a status packet, or the failed check, in this order:
// fewer than 6 bytes EmptyResponse; a wrong header, a length below 2 or
// fewer bytes than it declares BadPacket; ChecksumError; a non-zero error
// byte StatusError(n). The device id and the parameter count are not
// compared with the request; bytes past the packet are ignored.
protocol::DxlResult<qel_api_utils::Bytes> parse_status_packet(qel_api_utils::ByteView packet);

}  // namespace v1

using protocol::DxlError;
using protocol::DxlResult;
using v1::encode_instruction;
using v1::parse_status_packet;

}  // namespace qel_api_msp::dxl
