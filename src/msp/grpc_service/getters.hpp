#pragma once
// The 30 read operations of qel.msp.MspService as data: each getter is one
// MSP code asked with an empty payload and one pure decoder from the reply
// payload to the reply message. The decoders check the length rule (a lower
// bound, or a record size for lists) and read little-endian fields at fixed
// offsets; bytes past the decoded fields are ignored. A failed rule is an
// Internal error with the getter's own text.
//
// MspServiceImpl::get(getter) runs the common path (daemon request, success
// test, decode); the gRPC route table names one row per getter.

#include <cstdint>

#include "qel/msp.pb.h"
#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::ByteView;

template <class Rep>
struct Getter {
    using Reply = Rep;
    std::uint16_t code;
    qel_api_utils::Result<Rep> (*decode)(ByteView payload);
};

// The system's own MSP commands.
inline constexpr std::uint16_t MSP_CODE_POSITION = 222;
inline constexpr std::uint16_t MSP_CODE_VELOCITY = 223;
inline constexpr std::uint16_t MSP_CODE_FULL_LOCAL_POSE = 0x2220;

namespace decode {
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
}  // namespace decode

// One row per operation of MspService, named as the operation.
namespace getters {
inline constexpr Getter<qel::msp::ApiVersion> get_api_version{1, decode::api_version};
inline constexpr Getter<qel::msp::FCVersion> get_fc_version{3, decode::fc_version};
inline constexpr Getter<qel::msp::BoardInfo> get_board_info{4, decode::board_info};
inline constexpr Getter<qel::msp::BuildInfo> get_build_info{5, decode::build_info};
inline constexpr Getter<qel::msp::Name> get_name{10, decode::name};
inline constexpr Getter<qel::msp::NavPoshold> get_nav_poshold{12, decode::nav_poshold};
inline constexpr Getter<qel::msp::LedColors> get_led_colors{46, decode::led_colors};
inline constexpr Getter<qel::msp::LedStripConfig> get_led_strip_config{48, decode::led_strip_config};
inline constexpr Getter<qel::msp::SonarAltitude> get_sonar_altitude{58, decode::sonar_altitude};
inline constexpr Getter<qel::msp::Status> get_status{101, decode::status};
inline constexpr Getter<qel::msp::RawImu> get_imu_data{102, decode::imu_data};
inline constexpr Getter<qel::msp::Motor> get_motor{104, decode::motor};
inline constexpr Getter<qel::msp::RC> get_rc{105, decode::rc};
inline constexpr Getter<qel::msp::Attitude> get_attitude{108, decode::attitude};
inline constexpr Getter<qel::msp::Altitude> get_altitude{109, decode::altitude};
inline constexpr Getter<qel::msp::Analog> get_analog{110, decode::analog};
inline constexpr Getter<qel::msp::NavStatus> get_nav_status{121, decode::nav_status};
inline constexpr Getter<qel::msp::LedStripModeColors> get_led_strip_mode_color{127, decode::led_strip_mode_color};
inline constexpr Getter<qel::msp::BatteryState> get_battery_state{130, decode::battery_state};
inline constexpr Getter<qel::msp::StatusEx> get_status_ex{150, decode::status_ex};
inline constexpr Getter<qel::msp::SensorStatus> get_sensor_status{151, decode::sensor_status};
inline constexpr Getter<qel::msp::UID> get_uid{160, decode::uid};
inline constexpr Getter<qel::msp::SensorRangefinderV2> get_sensor_rangefinder_v2{0x1F01, decode::sensor_rangefinder_v2};
inline constexpr Getter<qel::msp::SensorOpticFlowV2> get_sensor_optic_flow_v2{0x1F02, decode::sensor_optic_flow_v2};
inline constexpr Getter<qel::msp::SensorBarometerV2> get_sensor_barometer_v2{0x1F05, decode::sensor_barometer_v2};
inline constexpr Getter<qel::msp::InavOpticalFlowV2> get_inav_optical_flow_v2{0x2001, decode::inav_optical_flow_v2};
inline constexpr Getter<qel::msp::InavAnalogV2> get_inav_analog_v2{0x2002, decode::inav_analog_v2};
inline constexpr Getter<qel::msp::InavFullLocalPoseV2> get_inav_full_local_pose_v2{MSP_CODE_FULL_LOCAL_POSE,
                                                                                    decode::inav_full_local_pose_v2};
inline constexpr Getter<qel::msp::Position> get_position{MSP_CODE_POSITION, decode::position};
inline constexpr Getter<qel::msp::Velocity> get_velocity{MSP_CODE_VELOCITY, decode::velocity};
}  // namespace getters

}  // namespace qel_api_msp::grpc_service
