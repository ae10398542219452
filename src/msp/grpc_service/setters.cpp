/*
 * Turns each MSP setter request into the payload bytes of its SET command. Every numeric field is
 * checked against its byte width before it is written, and a missing sub-message is refused with
 * InvalidArgument. Any failed check returns an error and no payload. Each 16-bit and 32-bit value
 * is written through `put_u16` and `put_u32`.
 */
#include "msp/grpc_service/setters.hpp"

#include "msp/grpc_service/checks.hpp"
#include "msp/grpc_service/detail/bytes.hpp"

namespace qel_api_msp::grpc_service::build {

using detail::put_u16;
using detail::put_u32;
using qel_api_utils::Error;
using qel_api_utils::Result;

Result<Bytes> set_name(const qel::msp::SetName& r) {
    return Bytes(r.craft_name().begin(), r.craft_name().end());
}

Result<Bytes> set_led_colors(const qel::msp::SetLedColors& r) {
    if (!r.has_color()) return Error::invalid_argument("Missing color");
    QEL_TRY(index, ensure_u8(r.color_index(), "color_index"));
    QEL_TRY(hue, ensure_u16(r.color().hue(), "hue"));
    QEL_TRY(saturation, ensure_u8(r.color().saturation(), "saturation"));
    QEL_TRY(value, ensure_u8(r.color().value(), "value"));
    // The payload is the colour index, the hue as a 16-bit value, then saturation and value, in
    // that order.
    Bytes out{*index};
    put_u16(out, *hue);
    out.push_back(*saturation);
    out.push_back(*value);
    return out;
}

// Packs the LED fields into one word: y in bits 0–3, x in 4–7, function in 8–11, overlay in 12–17,
// color in 18–21, direction in 22–27 and params in 28–31. Out-of-range bits are masked off without
// an error; x=2 and y=1 give 0x21.
std::uint32_t pack_led_strip(const qel::msp::LedStrip& led) {
    return (led.y() & 0xF) | (led.x() & 0xF) << 4 | (led.function() & 0xF) << 8 | (led.overlay() & 0x3F) << 12 |
           (led.color() & 0xF) << 18 | (led.direction() & 0x3F) << 22 | (led.params() & 0xF) << 28;
}

Result<Bytes> set_led_strip_config(const qel::msp::SetLedStripConfig& r) {
    if (!r.has_config()) return Error::invalid_argument("Missing config");
    QEL_TRY(index, ensure_u8(r.led_index(), "led_index"));
    Bytes out{*index};
    put_u32(out, pack_led_strip(r.config()));
    return out;
}

Result<Bytes> reboot(const qel::msp::Reboot&) { return Bytes{}; }

Result<Bytes> set_raw_rc(const qel::msp::SetRawRC& r) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(r.rc_channels_size()) * 2);
    // Sent in the order given: the channel swap of the RC reading is not undone here.
    for (std::int32_t channel : r.rc_channels()) {
        // The cast turns a negative channel into a value near 2^32 before the 16-bit check; -1
        // becomes 4294967295.
        QEL_TRY(v, ensure_u16(static_cast<std::uint32_t>(channel), "rc_channel"));
        put_u16(out, *v);
    }
    return out;
}

Result<Bytes> set_head(const qel::msp::SetHead& r) { return u16_field(r.heading(), "heading"); }

Result<Bytes> set_motor(const qel::msp::SetMotor& r) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(r.motor_values_size()) * 2);
    for (std::uint32_t value : r.motor_values()) {
        QEL_TRY(v, ensure_u16(value, "motor_value"));
        put_u16(out, *v);
    }
    return out;
}

Result<Bytes> set_led_strip_mode_color(const qel::msp::SetLedStripModeColor& r) {
    QEL_TRY(mode, ensure_u8(r.mode_index(), "mode_index"));
    QEL_TRY(direction, ensure_u8(r.direction_or_special_index(), "direction_or_special_index"));
    QEL_TRY(color, ensure_u8(r.color_index(), "color_index"));
    return Bytes{*mode, *direction, *color};
}

}  // namespace qel_api_msp::grpc_service::build
