#include "msp/grpc_service/routes.hpp"

#include <string>

#include "msp/grpc_service/service_impl.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_proto::grpc::CallStops;
using qel_api_proto::grpc::UnaryRoute;
using qel_api_proto::grpc::unary_route;
using Impl = std::shared_ptr<MspServiceImpl>;

namespace {

constexpr const char* kMspPrefix = "/qel.msp.MspService/";
constexpr const char* kDxlPrefix = "/qel.dxl.DxlService/";

template <class Rep>
UnaryRoute getter(const char* method, Getter<Rep> row, Impl impl) {
    return unary_route<qel::msp::GetDataRequest, Rep>(
        std::string(kMspPrefix) + method, [impl, row](qel::msp::GetDataRequest) { return impl->get(row); });
}

template <class Req>
UnaryRoute setter(const char* method, Setter<Req> row, Impl impl) {
    return unary_route<Req, qel::msp::SetDataStatus>(
        std::string(kMspPrefix) + method, [impl, row](Req request) { return impl->set(row, std::move(request)); });
}

template <class Rep>
UnaryRoute dxl_read(const char* method, DxlRead<Rep> row, Impl impl) {
    return unary_route<qel::dxl::DxlDeviceRequest, Rep>(
        std::string(kDxlPrefix) + method, [impl, row](qel::dxl::DxlDeviceRequest request, CallStops call) {
            return impl->read_device(row, std::move(request), std::move(call));
        });
}

template <class Req>
UnaryRoute dxl_write(const char* method, DxlWrite<Req> row, Impl impl) {
    return unary_route<Req, qel::dxl::DxlWriteResponse>(
        std::string(kDxlPrefix) + method, [impl, row](Req request, CallStops call) {
            return impl->write_device(row, std::move(request), std::move(call));
        });
}

}  // namespace

std::vector<UnaryRoute> msp_routes(Impl impl) {
    using namespace getters;
    using namespace setters;
    return {
        getter("GetApiVersion", get_api_version, impl),
        getter("GetFCVersion", get_fc_version, impl),
        getter("GetBoardInfo", get_board_info, impl),
        getter("GetBuildInfo", get_build_info, impl),
        getter("GetName", get_name, impl),
        getter("GetNavPoshold", get_nav_poshold, impl),
        getter("GetLedColors", get_led_colors, impl),
        getter("GetLedStripConfig", get_led_strip_config, impl),
        getter("GetSonarAltitude", get_sonar_altitude, impl),
        getter("GetStatus", get_status, impl),
        getter("GetImuData", get_imu_data, impl),
        getter("GetMotor", get_motor, impl),
        getter("GetRC", get_rc, impl),
        getter("GetAttitude", get_attitude, impl),
        getter("GetAltitude", get_altitude, impl),
        getter("GetAnalog", get_analog, impl),
        getter("GetNavStatus", get_nav_status, impl),
        getter("GetLedStripModeColor", get_led_strip_mode_color, impl),
        getter("GetBatteryState", get_battery_state, impl),
        getter("GetStatusEx", get_status_ex, impl),
        getter("GetSensorStatus", get_sensor_status, impl),
        getter("GetUID", get_uid, impl),
        getter("GetSensorRangefinderV2", get_sensor_rangefinder_v2, impl),
        getter("GetSensorOpticFlowV2", get_sensor_optic_flow_v2, impl),
        getter("GetSensorBarometerV2", get_sensor_barometer_v2, impl),
        getter("GetInavOpticalFlowV2", get_inav_optical_flow_v2, impl),
        getter("GetInavAnalogV2", get_inav_analog_v2, impl),
        getter("GetInavFullLocalPoseV2", get_inav_full_local_pose_v2, impl),
        getter("GetPosition", get_position, impl),
        getter("GetVelocity", get_velocity, impl),
        setter("SetNameCmd", set_name_cmd, impl),
        setter("SetLedColorsCmd", set_led_colors_cmd, impl),
        setter("SetLedStripConfigCmd", set_led_strip_config_cmd, impl),
        setter("SetRebootCmd", set_reboot_cmd, impl),
        setter("SetRawRCCmd", set_raw_rc_cmd, impl),
        setter("SetHeadCmd", set_head_cmd, impl),
        setter("SetMotorCmd", set_motor_cmd, impl),
        setter("SetLedStripModeColorCmd", set_led_strip_mode_color_cmd, impl),
    };
}

std::vector<UnaryRoute> dxl_routes(Impl impl) {
    using namespace dxl_reads;
    using namespace dxl_writes;
    return {
        unary_route<qel::dxl::DxlPingRequest, qel::dxl::DxlPingResponse>(
            std::string(kDxlPrefix) + "Ping",
            [impl](qel::dxl::DxlPingRequest request, CallStops call) {
                return impl->ping(std::move(request), std::move(call));
            }),
        unary_route<qel::dxl::DxlScanRequest, qel::dxl::DxlScanResponse>(
            std::string(kDxlPrefix) + "Scan",
            [impl](qel::dxl::DxlScanRequest request, CallStops call) {
                return impl->scan(std::move(request), std::move(call));
            }),
        dxl_read("ReadTiltSensor", read_tilt_sensor, impl),
        dxl_read("ReadButton", read_button, impl),
        dxl_read("ReadColorSensor", read_color_sensor, impl),
        dxl_read("ReadBarometer", read_barometer, impl),
        dxl_read("ReadTemperatureSensor", read_temperature_sensor, impl),
        dxl_read("ReadForceSensor", read_force_sensor, impl),
        dxl_read("ReadLightSensor", read_light_sensor, impl),
        dxl_read("ReadNoiseSensor", read_noise_sensor, impl),
        dxl_read("ReadLineSensor", read_line_sensor, impl),
        dxl_read("ReadLimitSwitch", read_limit_switch, impl),
        dxl_read("ReadIrReceiver", read_ir_receiver, impl),
        dxl_read("ReadIrEncoder", read_ir_encoder, impl),
        dxl_read("ReadPotentiometer", read_potentiometer, impl),
        dxl_read("ReadUltrasonic", read_ultrasonic, impl),
        dxl_read("ReadJoystick", read_joystick, impl),
        dxl_read("ReadDriverDc1Ch", read_driver_dc1_ch, impl),
        dxl_read("ReadDriverDc2Ch", read_driver_dc2_ch, impl),
        dxl_write("WriteLedRgb", write_led_rgb, impl),
        dxl_write("WriteLed", write_led, impl),
        dxl_write("WriteBuzzer", write_buzzer, impl),
        dxl_write("WritePowerKey", write_power_key, impl),
        dxl_write("WriteDriverDc1Ch", write_driver_dc1_ch, impl),
        dxl_write("WriteDriverDc2Ch", write_driver_dc2_ch, impl),
        dxl_write("WriteColorSensorConfig", write_color_sensor_config, impl),
        dxl_write("WriteNoiseSensorConfig", write_noise_sensor_config, impl),
        dxl_write("WriteIrEncoderReset", write_ir_encoder_reset, impl),
    };
}

}  // namespace qel_api_msp::grpc_service
