/*
 * Turns Dynamixel device data into gRPC reply messages and gRPC write requests into register
 * bytes. The map functions read little-endian fields at fixed offsets of a status packet's
 * parameters; callers check the parameter count before calling, and short_params_error states that
 * failure. The build functions range-check each request field through checks.hpp and return the
 * bytes to write, or the first failing field's InvalidArgument. dxl_status turns a failed
 * Dynamixel exchange into an Internal error carrying its debug text.
 */
#include "msp/grpc_service/dxl_ops.hpp"

#include <fmt/format.h>

#include "msp/grpc_service/checks.hpp"
#include "msp/grpc_service/detail/bytes.hpp"

namespace qel_api_msp::grpc_service {

using detail::i16;
using detail::put_i16;
using detail::put_u16;
using detail::u16;
using detail::u32;
using detail::u8;
using qel_api_utils::Error;
using qel_api_utils::Result;

using dxl::DxlError;

// E.g. a StatusError with error byte 4 becomes "DXL: StatusError(4)".
Error dxl_status(const DxlError& error) { return Error::internal(fmt::format("DXL: {}", error.debug_text())); }

Error short_params_error(const char* reply_name, std::size_t got, std::size_t needed) {
    // E.g. ("color sensor", 10, 18) gives "DXL: color sensor needs 18 parameter bytes, got 10".
    return Error::internal(fmt::format("DXL: {} needs {} parameter bytes, got {}", reply_name, needed, got));
}

namespace map {

// Two single-byte registers at offsets 0 and 1, so 2 parameter bytes are needed.
void tilt_sensor(ByteView p, qel::dxl::TiltSensorData& r) {
    r.set_x(u8(p, 0));
    r.set_y(u8(p, 1));
}

void button(ByteView p, qel::dxl::ButtonData& r) { r.set_data(u8(p, 0)); }

void color_sensor(ByteView p, qel::dxl::ColorSensorData& r) {
    // Seven 16-bit values at even offsets 0 to 12, then single bytes at 14 and 16, so at least 17
    // parameter bytes are read.
    r.set_clear(u16(p, 0));
    r.set_red(u16(p, 2));
    r.set_green(u16(p, 4));
    r.set_blue(u16(p, 6));
    r.set_lux(u16(p, 8));
    r.set_ctemp(u16(p, 10));
    r.set_hue(u16(p, 12));
    r.set_gain(u8(p, 14));
    r.set_color(u8(p, 16));
}

void barometer(ByteView p, qel::dxl::BarometerData& r) {
    // A 32-bit pair, then a 16-bit pair and a signed temperature: 14 bytes in all; i32 takes the
    // same bits as u32 as signed.
    r.set_pressure_32(u32(p, 0));
    r.set_altitude_32(detail::i32(p, 4));
    r.set_pressure_16(u16(p, 8));
    r.set_altitude_16(i16(p, 10));
    r.set_temperature(i16(p, 12));
}

void temperature_sensor(ByteView p, qel::dxl::TemperatureSensorData& r) {
    r.set_humidity_int(u8(p, 0));
    r.set_humidity_dec(u8(p, 1));
    r.set_temp_int(static_cast<std::int32_t>(u8(p, 4)));  // zero-extended: the register is unsigned
    r.set_temp_dec(u8(p, 6));
    r.set_temp16(i16(p, 0));
}

void force_sensor(ByteView p, qel::dxl::ForceSensorData& r) { r.set_force(u16(p, 0)); }

void light_sensor(ByteView p, qel::dxl::LightSensorData& r) { r.set_light(u16(p, 0)); }

void noise_sensor(ByteView p, qel::dxl::NoiseSensorData& r) {
    r.set_sound_data(u8(p, 0));
    r.set_detected_count(u8(p, 1));
    // detected_time is read little-endian from bytes 2 and 3, so 4 bytes are needed.
    r.set_detected_time(u16(p, 2));
}

void line_sensor(ByteView p, qel::dxl::LineSensorData& r) { r.set_line(u8(p, 0)); }

void limit_switch(ByteView p, qel::dxl::LimitSwitchData& r) { r.set_state(u8(p, 0)); }

void ir_receiver(ByteView p, qel::dxl::IrReceiverData& r) {
    r.set_ir_data(u16(p, 0));
    r.set_ir_arrived(u8(p, 2));
}

// u32 joins two 16-bit halves, low half first: bytes 01 00 00 01 give 0x01000001.
void ir_encoder(ByteView p, qel::dxl::IrEncoderData& r) { r.set_count(u32(p, 0)); }

void potentiometer(ByteView p, qel::dxl::PotentiometerData& r) { r.set_value(u16(p, 0)); }

void ultrasonic(ByteView p, qel::dxl::UltrasonicData& r) {
    r.set_result_0(u16(p, 1));
    r.set_result_1(u8(p, 2));
    r.set_measurement_timeout(u16(p, 3));
}

void joystick(ByteView p, qel::dxl::JoystickData& r) {
    // The device's 16-bit windows overlap: each starts one byte after the last.
    r.set_pot_x0(u16(p, 0));
    // E.g. bytes 10 20 30 give pot_x0 0x2010 and pot_x1 0x3020.
    r.set_pot_x1(u16(p, 1));
    r.set_pot_y0(u16(p, 2));
    r.set_pot_y1(u16(p, 3));
    r.set_button(u8(p, 5));
}

void driver_dc1_ch(ByteView p, qel::dxl::DriverDc1ChData& r) {
    // The registers start at offset 8; bytes 0 to 7 are not read, but 12 bytes must be present.
    r.set_encoder(i16(p, 8));
    // i16 sign-extends, so bytes FF FF give -1.
    r.set_preset_speed(i16(p, 10));
}

void driver_dc2_ch(ByteView p, qel::dxl::DriverDc2ChData& r) {
    // Two channels of encoder and preset speed, from offset 8 up to 15: 16 bytes needed.
    r.set_m1_encoder(i16(p, 8));
    r.set_m1_preset_speed(i16(p, 10));
    r.set_m2_encoder(i16(p, 12));
    r.set_m2_preset_speed(i16(p, 14));
}

}  // namespace map

namespace build {

namespace {

// Frequency is written as two bytes little-endian, then power as one byte; frequency is checked
// first, so when both are out of range the error names frequency.
Result<Bytes> frequency_power(std::uint32_t frequency, std::uint32_t power) {
    QEL_TRY(f, ensure_u16(frequency, "frequency"));
    QEL_TRY(p, ensure_u8(power, "power"));
    Bytes out;
    put_u16(out, *f);
    out.push_back(*p);
    return out;
}

}  // namespace

Result<Bytes> led_rgb(const qel::dxl::WriteLedRgbRequest& r) {
    // The device's registers run green, red, blue.
    QEL_TRY(g, ensure_u8(r.green(), "green"));
    QEL_TRY(red, ensure_u8(r.red(), "red"));
    QEL_TRY(b, ensure_u8(r.blue(), "blue"));
    // E.g. red 1, green 2, blue 3 writes 02 01 03.
    return Bytes{*g, *red, *b};
}

Result<Bytes> led(const qel::dxl::WriteLedRequest& r) { return u8_field(r.value(), "value"); }

Result<Bytes> buzzer(const qel::dxl::WriteBuzzerRequest& r) { return frequency_power(r.frequency(), r.power()); }

Result<Bytes> power_key(const qel::dxl::WritePowerKeyRequest& r) {
    return frequency_power(r.frequency(), r.power());
}

Result<Bytes> dc1_power(const qel::dxl::WriteDriverDc1ChRequest& r) { return i16_field(r.power(), "power"); }

Result<Bytes> dc1_goal_speed(const qel::dxl::WriteDriverDc1ChRequest& r) {
    return i16_field(r.goal_speed(), "goal_speed");
}

Result<Bytes> dc2_power(const qel::dxl::WriteDriverDc2ChRequest& r) {
    QEL_TRY(m1, ensure_i16(r.m1_power(), "m1_power"));
    // The second channel's power register is checked as unsigned.
    QEL_TRY(m2, ensure_u16(static_cast<std::uint32_t>(r.m2_power()), "m2_power"));
    Bytes out;
    // m1 is written in two's complement: -2 becomes FE FF.
    put_i16(out, *m1);
    // Under the unsigned check, -1 becomes 0xFFFFFFFF and is refused, while 40000 passes and is
    // written as 40 9C.
    put_u16(out, *m2);
    return out;
}

Result<Bytes> dc2_goal_speed(const qel::dxl::WriteDriverDc2ChRequest& r) {
    QEL_TRY(m1, ensure_i16(r.m1_goal_speed(), "m1_goal_speed"));
    QEL_TRY(m2, ensure_i16(r.m2_goal_speed(), "m2_goal_speed"));
    Bytes out;
    put_i16(out, *m1);
    put_i16(out, *m2);
    return out;
}

Result<Bytes> color_light(const qel::dxl::WriteColorSensorConfigRequest& r) { return u8_field(r.light(), "light"); }

Result<Bytes> color_black_lvl(const qel::dxl::WriteColorSensorConfigRequest& r) {
    // black_lvl takes two bytes, while light and white_lvl take one each.
    return u16_field(r.black_lvl(), "black_lvl");
}

Result<Bytes> color_white_lvl(const qel::dxl::WriteColorSensorConfigRequest& r) {
    return u8_field(r.white_lvl(), "white_lvl");
}

Result<Bytes> noise_threshold(const qel::dxl::WriteNoiseSensorConfigRequest& r) {
    return u8_field(r.threshold(), "threshold");
}

// The request's fields are not read: this always writes the single byte 01.
Result<Bytes> ir_encoder_reset(const qel::dxl::DxlDeviceRequest&) { return Bytes{0x01}; }

}  // namespace build

}  // namespace qel_api_msp::grpc_service
