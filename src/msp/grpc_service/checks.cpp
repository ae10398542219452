/*
 * Range checks and single-field encoders. Each field builder runs its ensure_ check first and
 * returns that error unchanged, then writes the checked value's bytes.
 */
#include "msp/grpc_service/checks.hpp"

#include <fmt/format.h>

#include "msp/grpc_service/detail/bytes.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::Bytes;
using qel_api_utils::Error;
using qel_api_utils::Result;

Result<std::uint8_t> ensure_u8(std::uint32_t value, std::string_view name) {
    // The field name goes into the error text so the caller sees which field failed; 255 passes
    // and 256 fails.
    if (value > 0xFF) return Error::invalid_argument(fmt::format("{} must fit in u8", name));
    return static_cast<std::uint8_t>(value);
}

Result<std::uint16_t> ensure_u16(std::uint32_t value, std::string_view name) {
    if (value > 0xFFFF) return Error::invalid_argument(fmt::format("{} must fit in u16", name));
    return static_cast<std::uint16_t>(value);
}

Result<std::int16_t> ensure_i16(std::int32_t value, std::string_view name) {
    // Both bounds are inclusive: -32768 and 32767 pass, 32768 fails.
    if (value < -32768 || value > 32767) return Error::invalid_argument(fmt::format("{} must fit in i16", name));
    return static_cast<std::int16_t>(value);
}

Result<std::uint8_t> ensure_dxl_id(std::uint32_t id) {
    // 253 is the highest id accepted; 254 and 255 fail with the same text.
    if (id > 253) return Error::invalid_argument("DXL ID must be 0..253");
    return static_cast<std::uint8_t>(id);
}

Result<Bytes> u8_field(std::uint32_t value, std::string_view name) {
    QEL_TRY(v, ensure_u8(value, name));
    // QEL_TRY returns the check's error at once, so no bytes are built for a value that fails.
    return Bytes{*v};
}

Result<Bytes> u16_field(std::uint32_t value, std::string_view name) {
    QEL_TRY(v, ensure_u16(value, name));
    Bytes out;
    detail::put_u16(out, *v);
    return out;
}

Result<Bytes> i16_field(std::int32_t value, std::string_view name) {
    QEL_TRY(v, ensure_i16(value, name));
    Bytes out;
    detail::put_i16(out, *v);
    return out;
}

}  // namespace qel_api_msp::grpc_service
