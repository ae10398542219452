/*
 * These decoders turn MSP reply payloads into reply messages for the getter rows in getters.hpp.
 * Each builds its message field by field, reading fixed little-endian offsets through the detail
 * readers. Each relies on its row's length rule, which decode_reply has already checked. List
 * replies loop over fixed-size records, and board_info is the only decoder that can itself return
 * an error. Shared helpers cover the common Status head, three-axis values stored as thousandths,
 * and text slices.
 */
#include "msp/grpc_service/getters.hpp"

#include <bit>
#include <cassert>

#include "msp/grpc_service/detail/bytes.hpp"

namespace qel_api_msp::grpc_service::reply_fields {

using detail::i16;
using detail::i32;
using detail::u16;
using detail::u32;
using detail::u8;
using qel_api_utils::Error;
using qel_api_utils::Result;

namespace {

// This fills the 11-byte head that Status and StatusEx share, at offsets 0 to 10. Both rows
// require at least that many bytes: 11 for status and 16 for status_ex.
template <class Rep>
void fill_status_head(Rep& m, ByteView p) {
    m.set_cycle_time(u16(p, 0));
    m.set_i2c_errors(u16(p, 2));
    m.set_sensor_status(u16(p, 4));
    m.set_active_modes_low(u32(p, 6));
    m.set_profile(u8(p, 10));
}

// This reads three signed 32-bit values at 0, 4 and 8 and scales each down by 1000. For example,
// 1500 becomes 1.5 and -250 becomes -0.25. Both rows that use it require 12 bytes.
template <class Rep>
Rep xyz_thousandths(ByteView p) {
    Rep m;
    m.set_x(static_cast<double>(i32(p, 0)) / 1000.0);
    m.set_y(static_cast<double>(i32(p, 4)) / 1000.0);
    m.set_z(static_cast<double>(i32(p, 8)) / 1000.0);
    return m;
}

// Callers keep at+len inside the payload: build_info stays within its 26-byte minimum, and
// board_info checks 9+n first.
std::string text_at(ByteView p, std::size_t at, std::size_t len) { return detail::utf8_lossy(p.subspan(at, len)); }

}  // namespace

Result<qel::msp::Status> status(ByteView p) {
    qel::msp::Status m;
    fill_status_head(m, p);
    return m;
}

// This adds offsets 11 to 15 after the shared head, which is why its row requires 16 bytes rather
// than 11.
Result<qel::msp::StatusEx> status_ex(ByteView p) {
    qel::msp::StatusEx m;
    fill_status_head(m, p);
    m.set_cpu_load(u16(p, 11));
    m.set_arming_flags(u16(p, 13));
    m.set_acc_calib_axis_flags(u8(p, 15));
    return m;
}

Result<qel::msp::SensorStatus> sensor_status(ByteView p) {
    qel::msp::SensorStatus m;
    m.set_overall_health(u8(p, 0));
    m.set_gyro_status(u8(p, 1));
    m.set_acc_status(u8(p, 2));
    m.set_mag_status(u8(p, 3));
    m.set_baro_status(u8(p, 4));
    m.set_gps_status(u8(p, 5));
    m.set_rangefinder_status(u8(p, 6));
    m.set_pitot_status(u8(p, 7));
    m.set_optflow_status(u8(p, 8));
    return m;
}

Result<qel::msp::Attitude> attitude(ByteView p) {
    qel::msp::Attitude m;
    m.set_roll(i16(p, 0));
    m.set_pitch(i16(p, 2));
    m.set_yaw(i16(p, 4));
    return m;
}

// The fields are 4, 2 and 4 bytes wide at offsets 0, 4 and 6, so they end at byte 10, the row's
// minimum.
Result<qel::msp::Altitude> altitude(ByteView p) {
    qel::msp::Altitude m;
    m.set_estimated_altitude(i32(p, 0));
    m.set_variometer(i16(p, 4));
    m.set_baro_altitude(i32(p, 6));
    return m;
}

Result<qel::msp::SonarAltitude> sonar_altitude(ByteView p) {
    qel::msp::SonarAltitude m;
    m.set_rangefinder_altitude(i32(p, 0));
    return m;
}

Result<qel::msp::RawImu> imu_data(ByteView p) {
    qel::msp::RawImu m;
    m.set_acc_x(i16(p, 0));
    m.set_acc_y(i16(p, 2));
    m.set_acc_z(i16(p, 4));
    m.set_gyro_x(i16(p, 6));
    m.set_gyro_y(i16(p, 8));
    m.set_gyro_z(i16(p, 10));
    m.set_mag_x(i16(p, 12));
    m.set_mag_y(i16(p, 14));
    m.set_mag_z(i16(p, 16));
    return m;
}

// Fields at 0, 1, 3 and 5 (1, 2, 2 and 2 bytes wide) end at byte 7, the row's minimum.
Result<qel::msp::Analog> analog(ByteView p) {
    qel::msp::Analog m;
    m.set_vbat(u8(p, 0));
    m.set_mah_drawn(u16(p, 1));
    m.set_rssi(u16(p, 3));
    m.set_amperage(u16(p, 5));  // unsigned here, signed in BatteryState
    return m;
}

// The last field, vbat_actual, is at 9 to 10, matching the row's minimum of 11. Amperage is signed
// here.
Result<qel::msp::BatteryState> battery_state(ByteView p) {
    qel::msp::BatteryState m;
    m.set_cell_count(u8(p, 0));
    m.set_capacity(u16(p, 1));
    m.set_vbat_scaled(u8(p, 3));
    m.set_mah_drawn(u16(p, 4));
    m.set_amperage(i16(p, 6));
    m.set_battery_state(u8(p, 8));
    m.set_vbat_actual(u16(p, 9));
    return m;
}

// Channels are read in pairs of bytes, and an odd trailing byte is dropped, so a 9-byte payload
// gives 4 channels. The row's at_least(8) ensures channels 2 and 3 exist for the swap. For
// example, [1500,1500,1000,1600] is returned as [1500,1500,1600,1000].
Result<qel::msp::RC> rc(ByteView p) {
    assert(p.size() >= 8);  // the swap below needs channels 2 and 3
    qel::msp::RC m;
    for (std::size_t at = 0; at + 1 < p.size(); at += 2) m.add_rc_channels(static_cast<std::int32_t>(u16(p, at)));
    // The flight controller reports throttle and yaw the other way round.
    m.mutable_rc_channels()->SwapElements(2, 3);
    return m;
}

// The row accepts any length: an empty payload gives an empty motor list, and an odd trailing byte
// is dropped.
Result<qel::msp::Motor> motor(ByteView p) {
    qel::msp::Motor m;
    for (std::size_t at = 0; at + 1 < p.size(); at += 2) m.add_motors(u16(p, at));
    return m;
}

// target_heading sits at bytes 5 to 6, so the decoder needs the 7 bytes its row requires.
Result<qel::msp::NavStatus> nav_status(ByteView p) {
    qel::msp::NavStatus m;
    m.set_nav_mode(u8(p, 0));
    m.set_nav_state(u8(p, 1));
    m.set_active_wp_action(u8(p, 2));
    m.set_active_wp_number(u8(p, 3));
    m.set_nav_error(u8(p, 4));
    m.set_target_heading(u16(p, 5));
    return m;
}

// mc_hover_throttle at bytes 11 to 12 sets the 13-byte minimum.
Result<qel::msp::NavPoshold> nav_poshold(ByteView p) {
    qel::msp::NavPoshold m;
    m.set_user_control_mode(u8(p, 0));
    m.set_max_auto_speed(u16(p, 1));
    m.set_max_auto_climb_rate(u16(p, 3));
    m.set_max_manual_speed(u16(p, 5));
    m.set_max_manual_climb_rate(u16(p, 7));
    m.set_mc_max_bank_angle(u8(p, 9));
    m.set_mc_alt_hold_throttle_type(u8(p, 10));
    m.set_mc_hover_throttle(u16(p, 11));
    return m;
}

Result<qel::msp::Position> position(ByteView p) {
    return xyz_thousandths<qel::msp::Position>(p);
}

Result<qel::msp::Velocity> velocity(ByteView p) {
    return xyz_thousandths<qel::msp::Velocity>(p);
}

Result<qel::msp::ApiVersion> api_version(ByteView p) {
    qel::msp::ApiVersion m;
    m.set_msp_protocol_version(u8(p, 0));
    m.set_api_version_major(u8(p, 1));
    m.set_api_version_minor(u8(p, 2));
    return m;
}

Result<qel::msp::FCVersion> fc_version(ByteView p) {
    qel::msp::FCVersion m;
    m.set_fc_version_major(u8(p, 0));
    m.set_fc_version_minor(u8(p, 1));
    m.set_fc_version_patch(u8(p, 2));
    return m;
}

// The name length at offset 8 decides how far the name runs. With an 18-byte payload, n = 9 ends
// exactly at byte 18 and passes, while n = 10 fails. Since n is at most 255, 9+n cannot overflow.
Result<qel::msp::BoardInfo> board_info(ByteView p) {
    // The row's rule covers the fixed part, and is checked first even when
    // a short name would end earlier.
    const std::size_t n = u8(p, 8);
    if (9 + n > p.size()) return Error::internal("target_name_length exceeds data");
    qel::msp::BoardInfo m;
    // The identifier is always the first 4 bytes read as text, whatever they hold.
    m.set_board_identifier(text_at(p, 0, 4));
    m.set_hardware_revision(u16(p, 4));
    m.set_osd_support(u8(p, 6));
    m.set_comm_capabilities(u8(p, 7));
    m.set_target_name_length(static_cast<std::uint32_t>(n));
    m.set_target_name(text_at(p, 9, n));
    return m;
}

// The three text fields are 11, 8 and 7 bytes long, filling offsets 0 to 25, exactly the 26 bytes
// the row requires.
Result<qel::msp::BuildInfo> build_info(ByteView p) {
    qel::msp::BuildInfo m;
    m.set_build_date(text_at(p, 0, 11));
    m.set_build_time(text_at(p, 11, 8));
    m.set_git_revision(text_at(p, 19, 7));
    return m;
}

// The whole payload is the name, so an empty payload gives an empty name.
Result<qel::msp::Name> name(ByteView p) {
    qel::msp::Name m;
    m.set_craft_name(detail::utf8_lossy(p));
    return m;
}

Result<qel::msp::UID> uid(ByteView p) {
    qel::msp::UID m;
    m.set_uid0(u32(p, 0));
    m.set_uid1(u32(p, 4));
    m.set_uid2(u32(p, 8));
    return m;
}

// Records are 4 bytes each: a 16-bit hue, then saturation and value. records_of(4) ensures at+3 is
// inside the payload, and an empty payload gives no colours.
Result<qel::msp::LedColors> led_colors(ByteView p) {
    qel::msp::LedColors m;
    for (std::size_t at = 0; at < p.size(); at += 4) {
        auto* c = m.add_colors();
        c->set_hue(u16(p, at));
        c->set_saturation(u8(p, at + 2));
        c->set_value(u8(p, at + 3));
    }
    return m;
}

// Each 32-bit record packs seven fields, from the lowest bits up: y (bits 0 to 3), x (4 to 7),
// function (8 to 11), overlay (12 to 17), colour (18 to 21), direction (22 to 27) and params (28
// to 31). For example, 0x00000021 gives y = 1, x = 2 and zero everywhere else.
Result<qel::msp::LedStripConfig> led_strip_config(ByteView p) {
    qel::msp::LedStripConfig m;
    for (std::size_t at = 0; at < p.size(); at += 4) {
        const std::uint32_t v = u32(p, at);
        auto* led = m.add_leds();
        led->set_y(v & 0xF);
        led->set_x(v >> 4 & 0xF);
        led->set_function(v >> 8 & 0xF);
        led->set_overlay(v >> 12 & 0x3F);
        led->set_color(v >> 18 & 0xF);
        led->set_direction(v >> 22 & 0x3F);
        led->set_params(v >> 28 & 0xF);
    }
    return m;
}

// Records are 3 bytes each, and records_of(3) rules out a partial trailing record.
Result<qel::msp::LedStripModeColors> led_strip_mode_color(ByteView p) {
    qel::msp::LedStripModeColors m;
    for (std::size_t at = 0; at < p.size(); at += 3) {
        auto* c = m.add_mode_color();
        c->set_mode_index(u8(p, at));
        c->set_direction_or_special_index(u8(p, at + 1));
        c->set_color_index(u8(p, at + 2));
    }
    return m;
}

Result<qel::msp::SensorRangefinderV2> sensor_rangefinder_v2(ByteView p) {
    qel::msp::SensorRangefinderV2 m;
    m.set_quality(u8(p, 0));
    m.set_distancemm(i32(p, 1));
    return m;
}

Result<qel::msp::SensorOpticFlowV2> sensor_optic_flow_v2(ByteView p) {
    qel::msp::SensorOpticFlowV2 m;
    m.set_quality(u8(p, 0));
    m.set_motionx(i32(p, 1));
    m.set_motiony(i32(p, 5));
    return m;
}

// The 4 bytes at offset 5 hold a float's bit pattern, and bit_cast reinterprets them rather than
// converting the integer. The temperature at 9 to 12 sets the 13-byte minimum.
Result<qel::msp::SensorBarometerV2> sensor_barometer_v2(ByteView p) {
    qel::msp::SensorBarometerV2 m;
    m.set_instance(u8(p, 0));
    m.set_timems(u32(p, 1));
    m.set_pressurepa(std::bit_cast<float>(u32(p, 5)));
    m.set_temp(i32(p, 9));
    return m;
}

Result<qel::msp::InavOpticalFlowV2> inav_optical_flow_v2(ByteView p) {
    qel::msp::InavOpticalFlowV2 m;
    m.set_quality(u8(p, 0));
    m.set_flow_rate_x(i16(p, 1));
    m.set_flow_rate_y(i16(p, 3));
    m.set_body_rate_x(i16(p, 5));
    m.set_body_rate_y(i16(p, 7));
    return m;
}

// The fixed fields end at offset 18, matching the row's at_least(19), and rssi falls back to 0
// when byte 19 is absent.
Result<qel::msp::InavAnalogV2> inav_analog_v2(ByteView p) {
    qel::msp::InavAnalogV2 m;
    m.set_battery_flags(u8(p, 0));
    m.set_vbat(u16(p, 1));
    m.set_amperage(i16(p, 3));
    m.set_powerdraw(u32(p, 5));
    m.set_mah_drawn(u32(p, 9));
    m.set_mwh_drawn(u32(p, 13));
    m.set_remaining_capacity(u8(p, 17));
    m.set_percentage_remaining(u8(p, 18));
    m.set_rssi(p.size() >= 20 ? u8(p, 19) : 0);  // older firmware sends 19 bytes
    return m;
}

// Positions are 4 bytes and velocities 2, interleaved north, east, up after the three angles,
// ending at byte 24, the row's minimum.
Result<qel::msp::InavFullLocalPoseV2> inav_full_local_pose_v2(ByteView p) {
    qel::msp::InavFullLocalPoseV2 m;
    m.set_roll(i16(p, 0));
    m.set_pitch(i16(p, 2));
    m.set_yaw(i16(p, 4));
    m.set_local_position_north(i32(p, 6));
    m.set_local_velocity_north(i16(p, 10));
    m.set_local_position_east(i32(p, 12));
    m.set_local_velocity_east(i16(p, 16));
    m.set_local_position_up(i32(p, 18));
    m.set_local_velocity_up(i16(p, 22));
    return m;
}

}  // namespace qel_api_msp::grpc_service::reply_fields
