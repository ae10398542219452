#pragma once
// Little-endian field reads at fixed offsets of an MSP payload or of the
// parameters of a Dynamixel status packet. Callers check the length first
// (a read past the end is a broken invariant, asserted); these never look
// past the offsets they are given.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/bytes.hpp"

namespace qel_api_msp::grpc_service::detail {

using qel_api_utils::Bytes;
using qel_api_utils::ByteView;

inline std::uint32_t u8(ByteView b, std::size_t at) {
    assert(at < b.size());
    return b[at];
}

inline std::uint32_t u16(ByteView b, std::size_t at) {
    assert(at + 1 < b.size());
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

inline std::int32_t i16(ByteView b, std::size_t at) { return static_cast<std::int16_t>(u16(b, at)); }

inline std::uint32_t u32(ByteView b, std::size_t at) {
    return u16(b, at) | u16(b, at + 2) << 16;
}

inline std::int32_t i32(ByteView b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }

inline void put_u16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xFF));
}

// Signed fields are written in two's complement.
inline void put_i16(Bytes& out, std::int16_t v) { put_u16(out, static_cast<std::uint16_t>(v)); }

inline void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (one per
// maximal invalid subpart); nothing trimmed, NUL bytes kept.
std::string utf8_lossy(ByteView b);

}  // namespace qel_api_msp::grpc_service::detail
