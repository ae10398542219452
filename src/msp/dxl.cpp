/*
 * Builds Dynamixel 1.0 instruction packets and checks status packets against their shared layout;
 * both use one checksum helper, and DxlError gives each failure a debug text.
 */
#include "msp/dxl.hpp"

#include <fmt/format.h>

namespace qel_api_msp::dxl {

namespace protocol {

std::string DxlError::debug_text() const {
    switch (kind_) {
        case Kind::BadPacket: return "BadPacket";
        case Kind::ChecksumError: return "ChecksumError";
        case Kind::Timeout: return "Timeout";
        case Kind::StatusError: return fmt::format("StatusError({})", status_);
        case Kind::EmptyResponse: return "EmptyResponse";
    }
    // Reached only when kind_ holds no listed kind; the BadPacket text is returned then.
    return "BadPacket";
}

}  // namespace protocol

namespace v1 {

using qel_api_utils::ByteView;
using qel_api_utils::Bytes;

namespace {

// The checksum byte of a packet whose id to last parameter are `body`.
std::uint8_t checksum(ByteView body) {
    unsigned sum = 0;
    for (std::uint8_t b : body) sum += b;
    // The sum is kept in an unsigned int and masked to its low byte at the end; e.g. id 1, len 4,
    // instruction 2, params 3 and 1 sum to 11, giving 0xF4.
    return static_cast<std::uint8_t>(~sum & 0xFF);
}

}  // namespace

protocol::DxlResult<Bytes> encode_instruction(std::uint8_t id, std::uint8_t instruction, ByteView params) {
    if (params.size() >= 254) return DxlError::bad_packet();
    Bytes packet;
    packet.reserve(params.size() + 6);
    // The length counts the params plus the instruction and checksum bytes, so 253 params give the
    // highest length, 255.
    packet.insert(packet.end(), {0xFF, 0xFF, id, static_cast<std::uint8_t>(params.size() + 2), instruction});
    packet.insert(packet.end(), params.begin(), params.end());
    // The checksum covers the bytes from the id on, skipping the two FF bytes.
    packet.push_back(checksum(ByteView(packet).subspan(2)));
    return packet;
}

protocol::DxlResult<Bytes> parse_status_packet(ByteView b) {
    const std::size_t n = b.size();
    if (n < 6) return DxlError::empty_response();
    const std::size_t len = b[3];
    // A whole packet is len + 4 bytes (FF, FF, id, len, then len more), so len 2 needs 6.
    if (b[0] != 0xFF || b[1] != 0xFF || len < 2 || n < len + 4) return DxlError::bad_packet();
    // The sum covers id, len, error and params (len + 1 bytes from index 2), and the checksum sits
    // at index len + 3.
    if (checksum(b.subspan(2, len + 1)) != b[len + 3]) return DxlError::checksum_error();
    if (b[4] != 0) return DxlError::status_error(b[4]);
    // The params run from index 5 up to the checksum: len - 2 bytes, empty when len is 2.
    return Bytes(b.begin() + 5, b.begin() + static_cast<std::ptrdiff_t>(len + 3));
}

}  // namespace v1

}  // namespace qel_api_msp::dxl
