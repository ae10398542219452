#pragma once
// Range checks of request fields against the width they are written in.
// Values are never clamped: a field that does not fit refuses the call with
// InvalidArgument and a text naming the field.

#include <cstdint>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::grpc_service {

// "{name} must fit in u8"
qel_api_utils::Result<std::uint8_t> ensure_u8(std::uint32_t value, std::string_view name);
// "{name} must fit in u16"; a signed field is compared as unsigned, so every
// negative value fails as well.
qel_api_utils::Result<std::uint16_t> ensure_u16(std::uint32_t value, std::string_view name);
// "{name} must fit in i16"
qel_api_utils::Result<std::int16_t> ensure_i16(std::int32_t value, std::string_view name);
// "DXL ID must be 0..253", on the whole 32-bit value (256 does not wrap to 0).
qel_api_utils::Result<std::uint8_t> ensure_dxl_id(std::uint32_t id);

// A field written on its own: checked as above, then its bytes
// (little-endian; a signed field in two's complement).
qel_api_utils::Result<qel_api_utils::Bytes> u8_field(std::uint32_t value, std::string_view name);
qel_api_utils::Result<qel_api_utils::Bytes> u16_field(std::uint32_t value, std::string_view name);
qel_api_utils::Result<qel_api_utils::Bytes> i16_field(std::int32_t value, std::string_view name);

}  // namespace qel_api_msp::grpc_service
