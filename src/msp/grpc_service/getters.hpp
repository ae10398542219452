#pragma once
// The 30 read operations of qel.msp.MspService as data: each getter is one
// MSP code asked with an empty payload, the length rule of its reply (a
// lower bound, or a record size for lists) with the Internal error's text
// when the rule fails, and one pure decoder from the reply payload to the
// reply message. decode_reply() checks the rule before the decoder runs;
// the decoders read little-endian fields at fixed offsets inside it, and
// bytes past the decoded fields are ignored.
//
// MspServiceImpl::get(getter) runs the common path (daemon request, the
// daemon's failure passed on, decode_reply); the gRPC route table names one
// row per getter.

#include <cstddef>
#include <cstdint>

#include "msp/set_codes.hpp"
#include "qel/msp.pb.h"
#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::ByteView;

// The payload lengths a reply may have.
struct LengthRule {
    enum class Kind { Any, AtLeast, MultipleOf };
    Kind kind = Kind::Any;
    std::size_t n = 0;

    constexpr bool holds(std::size_t size) const {
        switch (kind) {
            case Kind::AtLeast: return size >= n;
            case Kind::MultipleOf: return size % n == 0;  // no record at all is a list too
            case Kind::Any: break;
        }
        return true;
    }
};
constexpr LengthRule at_least(std::size_t n) { return {LengthRule::Kind::AtLeast, n}; }
constexpr LengthRule records_of(std::size_t n) { return {LengthRule::Kind::MultipleOf, n}; }
inline constexpr LengthRule kAnyLength{};

template <class Rep>
struct Getter {
    using Reply = Rep;

    // Made at compile time only: a getter of a code the service writes as
    // a SET would have its replies skipped as answers to SETs, so it does
    // not compile.
    consteval Getter(std::uint16_t code, LengthRule length, const char* length_text,
                     qel_api_utils::Result<Rep> (*decode)(ByteView payload))
        : code(code), length(length), length_text(length_text), decode(decode) {
        if (set_codes::is_set_only(code)) throw "a getter's code is a SET's (msp/set_codes.hpp)";
    }

    std::uint16_t code;
    LengthRule length;
    const char* length_text;  // the text of the Internal error when `length` fails
    // Runs only on a payload that keeps `length`.
    qel_api_utils::Result<Rep> (*decode)(ByteView payload);
};

// The reply message of a getter's payload: Internal with the getter's
// length text when the payload breaks its length rule, else the decoder's
// result.
template <class Rep>
qel_api_utils::Result<Rep> decode_reply(const Getter<Rep>& getter, ByteView payload) {
    if (!getter.length.holds(payload.size())) return qel_api_utils::Error::internal(getter.length_text);
    return getter.decode(payload);
}

// The system's own MSP commands.
inline constexpr std::uint16_t MSP_CODE_POSITION = 222;
inline constexpr std::uint16_t MSP_CODE_VELOCITY = 223;
inline constexpr std::uint16_t MSP_CODE_FULL_LOCAL_POSE = 0x2220;

// The decoders of the rows below; each assumes its row's length rule holds.
namespace reply_fields {
qel_api_utils::Result<qel::msp::Status> status(ByteView p);
qel_api_utils::Result<qel::msp::StatusEx> status_ex(ByteView p);
qel_api_utils::Result<qel::msp::SensorStatus> sensor_status(ByteView p);
qel_api_utils::Result<qel::msp::Attitude> attitude(ByteView p);
qel_api_utils::Result<qel::msp::Altitude> altitude(ByteView p);
qel_api_utils::Result<qel::msp::SonarAltitude> sonar_altitude(ByteView p);
qel_api_utils::Result<qel::msp::RawImu> imu_data(ByteView p);
qel_api_utils::Result<qel::msp::Analog> analog(ByteView p);
qel_api_utils::Result<qel::msp::BatteryState> battery_state(ByteView p);
qel_api_utils::Result<qel::msp::RC> rc(ByteView p);
qel_api_utils::Result<qel::msp::Motor> motor(ByteView p);
qel_api_utils::Result<qel::msp::NavStatus> nav_status(ByteView p);
qel_api_utils::Result<qel::msp::NavPoshold> nav_poshold(ByteView p);
qel_api_utils::Result<qel::msp::Position> position(ByteView p);
qel_api_utils::Result<qel::msp::Velocity> velocity(ByteView p);

qel_api_utils::Result<qel::msp::ApiVersion> api_version(ByteView p);
qel_api_utils::Result<qel::msp::FCVersion> fc_version(ByteView p);
qel_api_utils::Result<qel::msp::BoardInfo> board_info(ByteView p);
qel_api_utils::Result<qel::msp::BuildInfo> build_info(ByteView p);
qel_api_utils::Result<qel::msp::Name> name(ByteView p);
qel_api_utils::Result<qel::msp::UID> uid(ByteView p);
qel_api_utils::Result<qel::msp::LedColors> led_colors(ByteView p);
qel_api_utils::Result<qel::msp::LedStripConfig> led_strip_config(ByteView p);
qel_api_utils::Result<qel::msp::LedStripModeColors> led_strip_mode_color(ByteView p);
qel_api_utils::Result<qel::msp::SensorRangefinderV2> sensor_rangefinder_v2(ByteView p);
qel_api_utils::Result<qel::msp::SensorOpticFlowV2> sensor_optic_flow_v2(ByteView p);
qel_api_utils::Result<qel::msp::SensorBarometerV2> sensor_barometer_v2(ByteView p);
qel_api_utils::Result<qel::msp::InavOpticalFlowV2> inav_optical_flow_v2(ByteView p);
qel_api_utils::Result<qel::msp::InavAnalogV2> inav_analog_v2(ByteView p);
qel_api_utils::Result<qel::msp::InavFullLocalPoseV2> inav_full_local_pose_v2(ByteView p);
}  // namespace reply_fields

// One row per operation of MspService, named as the operation.
namespace getters {
inline constexpr Getter<qel::msp::ApiVersion> get_api_version{
    1, at_least(3), "Invalid API version data length", reply_fields::api_version};
inline constexpr Getter<qel::msp::FCVersion> get_fc_version{
    3, at_least(3), "Invalid FC version data length", reply_fields::fc_version};
inline constexpr Getter<qel::msp::BoardInfo> get_board_info{
    4, at_least(18), "Invalid board info data length", reply_fields::board_info};
inline constexpr Getter<qel::msp::BuildInfo> get_build_info{
    5, at_least(26), "Invalid build info data length", reply_fields::build_info};
inline constexpr Getter<qel::msp::Name> get_name{10, kAnyLength, nullptr, reply_fields::name};
inline constexpr Getter<qel::msp::NavPoshold> get_nav_poshold{
    12, at_least(13), "Invalid nav poshold data length", reply_fields::nav_poshold};
inline constexpr Getter<qel::msp::LedColors> get_led_colors{
    46, records_of(4), "Invalid led colors data length", reply_fields::led_colors};
inline constexpr Getter<qel::msp::LedStripConfig> get_led_strip_config{
    48, records_of(4), "Invalid LED strip config data length", reply_fields::led_strip_config};
inline constexpr Getter<qel::msp::SonarAltitude> get_sonar_altitude{
    58, at_least(4), "Invalid sonar altitude data length", reply_fields::sonar_altitude};
inline constexpr Getter<qel::msp::Status> get_status{
    101, at_least(11), "Invalid status data length", reply_fields::status};
inline constexpr Getter<qel::msp::RawImu> get_imu_data{
    102, at_least(18), "Invalid IMU data length", reply_fields::imu_data};
inline constexpr Getter<qel::msp::Motor> get_motor{104, kAnyLength, nullptr, reply_fields::motor};
inline constexpr Getter<qel::msp::RC> get_rc{
    105, at_least(8), "Invalid RC data length", reply_fields::rc};
inline constexpr Getter<qel::msp::Attitude> get_attitude{
    108, at_least(6), "Invalid attitude data length", reply_fields::attitude};
inline constexpr Getter<qel::msp::Altitude> get_altitude{
    109, at_least(10), "Invalid altitude data length", reply_fields::altitude};
inline constexpr Getter<qel::msp::Analog> get_analog{
    110, at_least(7), "Invalid analog data length", reply_fields::analog};
inline constexpr Getter<qel::msp::NavStatus> get_nav_status{
    121, at_least(7), "Invalid nav status data length", reply_fields::nav_status};
inline constexpr Getter<qel::msp::LedStripModeColors> get_led_strip_mode_color{
    127, records_of(3), "Invalid LED strip mode color data length", reply_fields::led_strip_mode_color};
inline constexpr Getter<qel::msp::BatteryState> get_battery_state{
    130, at_least(11), "Invalid battery state data length", reply_fields::battery_state};
inline constexpr Getter<qel::msp::StatusEx> get_status_ex{
    150, at_least(16), "Invalid status ex data length", reply_fields::status_ex};
inline constexpr Getter<qel::msp::SensorStatus> get_sensor_status{
    151, at_least(9), "Invalid sensor status data length", reply_fields::sensor_status};
inline constexpr Getter<qel::msp::UID> get_uid{
    160, at_least(12), "Invalid UID data length", reply_fields::uid};
inline constexpr Getter<qel::msp::SensorRangefinderV2> get_sensor_rangefinder_v2{
    0x1F01, at_least(5), "Invalid sensor rangefinder data length", reply_fields::sensor_rangefinder_v2};
inline constexpr Getter<qel::msp::SensorOpticFlowV2> get_sensor_optic_flow_v2{
    0x1F02, at_least(9), "Invalid optical flow data length", reply_fields::sensor_optic_flow_v2};
inline constexpr Getter<qel::msp::SensorBarometerV2> get_sensor_barometer_v2{
    0x1F05, at_least(13), "Invalid barometer data length", reply_fields::sensor_barometer_v2};
inline constexpr Getter<qel::msp::InavOpticalFlowV2> get_inav_optical_flow_v2{
    0x2001, at_least(9), "Invalid INAV optical flow data data length", reply_fields::inav_optical_flow_v2};
inline constexpr Getter<qel::msp::InavAnalogV2> get_inav_analog_v2{
    0x2002, at_least(19), "Invalid INAV analog data length", reply_fields::inav_analog_v2};
inline constexpr Getter<qel::msp::InavFullLocalPoseV2> get_inav_full_local_pose_v2{
    MSP_CODE_FULL_LOCAL_POSE, at_least(24), "Invalid inav full local pose data length",
    reply_fields::inav_full_local_pose_v2};
inline constexpr Getter<qel::msp::Position> get_position{
    MSP_CODE_POSITION, at_least(12), "Invalid position data length", reply_fields::position};
inline constexpr Getter<qel::msp::Velocity> get_velocity{
    MSP_CODE_VELOCITY, at_least(12), "Invalid velocity data length", reply_fields::velocity};
}  // namespace getters

}  // namespace qel_api_msp::grpc_service
