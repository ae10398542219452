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
    return "BadPacket";
}

}  // namespace protocol

namespace v1 {

protocol::DxlResult<std::vector<std::uint8_t>> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                                  std::span<const std::uint8_t> params) {
    if (params.size() >= 254) return protocol::DxlError::bad_packet();
    std::vector<std::uint8_t> packet;
    packet.reserve(params.size() + 6);
    packet.insert(packet.end(), {0xFF, 0xFF, id, static_cast<std::uint8_t>(params.size() + 2), instruction});
    packet.insert(packet.end(), params.begin(), params.end());
    unsigned sum = 0;
    for (std::size_t i = 2; i < packet.size(); ++i) sum += packet[i];
    packet.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
    return packet;
}

}  // namespace v1

}  // namespace qel_api_msp::dxl
