/*
 * Two gRPC route tables, one for MspService and one for DxlService, are built from the row tables
 * in getters.hpp, setters and dxl_ops.hpp. Each route pairs a full method path with an operation:
 * a lambda that holds a copy of the shared MspServiceImpl pointer and one row, and hands the
 * request to the matching generic method. Because the lambdas copy the shared_ptr, the service
 * object lives at least as long as any route built here. The request and reply types named in each
 * unary_route must match the row's own types.
 */
#include "msp/grpc_service/routes.hpp"

#include "msp/grpc_service/service_impl.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_rpc::bind_op;
using qel_api_utils::runtime::CallStops;
using qel_api_rpc::UnaryRoute;
using qel_api_rpc::unary_route;
using Impl = std::shared_ptr<MspServiceImpl>;

namespace {

// The operations of the four kinds of row, each over one row of its table.
// A getter takes no part of its request: it has no fields and is not read.
template <class Rep>
auto getter_op(Impl impl, Getter<Rep> row) {
    // The row is copied into the lambda. A Getter holds only a code, a length rule, a text pointer
    // and a function pointer, so copying it costs little.
    return [impl, row] { return impl->get(row); };
}

template <class Req>
auto setter_op(Impl impl, Setter<Req> row) {
    // Each setter call moves its request into set, together with the row's copy.
    return [impl, row](Req request) { return impl->set(row, std::move(request)); };
}

template <class Rep>
auto dxl_read_op(Impl impl, DxlRead<Rep> row) {
    // Device reads all take a DxlDeviceRequest plus the call's CallStops, and both are moved
    // through to read_device.
    return [impl, row](qel::dxl::DxlDeviceRequest request, CallStops call) {
        return impl->read_device(row, std::move(request), std::move(call));
    };
}

template <class Req>
auto dxl_write_op(Impl impl, DxlWrite<Req> row) {
    // Device writes take their row's own request type plus CallStops, and both are moved through
    // to write_device.
    return [impl, row](Req request, CallStops call) {
        return impl->write_device(row, std::move(request), std::move(call));
    };
}

}  // namespace

// This builds the MspService table: 30 getter routes, all taking GetDataRequest, followed by 8
// setter routes, all replying SetDataStatus. Route names and row names do not always match word
// for word, for example GetImuData uses get_imu_data and GetRC uses get_rc.
std::vector<UnaryRoute> msp_routes(Impl impl) {
    using namespace qel::msp;
    using namespace getters;
    using namespace setters;
    // The three using-directives let the message types and row names appear unqualified inside the
    // list.
    return {
        unary_route<GetDataRequest, ApiVersion>("/qel.msp.MspService/GetApiVersion", getter_op(impl, get_api_version)),
        unary_route<GetDataRequest, FCVersion>("/qel.msp.MspService/GetFCVersion", getter_op(impl, get_fc_version)),
        unary_route<GetDataRequest, BoardInfo>("/qel.msp.MspService/GetBoardInfo", getter_op(impl, get_board_info)),
        unary_route<GetDataRequest, BuildInfo>("/qel.msp.MspService/GetBuildInfo", getter_op(impl, get_build_info)),
        unary_route<GetDataRequest, Name>("/qel.msp.MspService/GetName", getter_op(impl, get_name)),
        unary_route<GetDataRequest, NavPoshold>("/qel.msp.MspService/GetNavPoshold", getter_op(impl, get_nav_poshold)),
        unary_route<GetDataRequest, LedColors>("/qel.msp.MspService/GetLedColors", getter_op(impl, get_led_colors)),
        unary_route<GetDataRequest, LedStripConfig>("/qel.msp.MspService/GetLedStripConfig",
                                                    getter_op(impl, get_led_strip_config)),
        unary_route<GetDataRequest, SonarAltitude>("/qel.msp.MspService/GetSonarAltitude",
                                                   getter_op(impl, get_sonar_altitude)),
        unary_route<GetDataRequest, Status>("/qel.msp.MspService/GetStatus", getter_op(impl, get_status)),
        unary_route<GetDataRequest, RawImu>("/qel.msp.MspService/GetImuData", getter_op(impl, get_imu_data)),
        unary_route<GetDataRequest, Motor>("/qel.msp.MspService/GetMotor", getter_op(impl, get_motor)),
        unary_route<GetDataRequest, RC>("/qel.msp.MspService/GetRC", getter_op(impl, get_rc)),
        unary_route<GetDataRequest, Attitude>("/qel.msp.MspService/GetAttitude", getter_op(impl, get_attitude)),
        unary_route<GetDataRequest, Altitude>("/qel.msp.MspService/GetAltitude", getter_op(impl, get_altitude)),
        unary_route<GetDataRequest, Analog>("/qel.msp.MspService/GetAnalog", getter_op(impl, get_analog)),
        unary_route<GetDataRequest, NavStatus>("/qel.msp.MspService/GetNavStatus", getter_op(impl, get_nav_status)),
        unary_route<GetDataRequest, LedStripModeColors>("/qel.msp.MspService/GetLedStripModeColor",
                                                        getter_op(impl, get_led_strip_mode_color)),
        unary_route<GetDataRequest, BatteryState>("/qel.msp.MspService/GetBatteryState",
                                                  getter_op(impl, get_battery_state)),
        unary_route<GetDataRequest, StatusEx>("/qel.msp.MspService/GetStatusEx", getter_op(impl, get_status_ex)),
        unary_route<GetDataRequest, SensorStatus>("/qel.msp.MspService/GetSensorStatus",
                                                  getter_op(impl, get_sensor_status)),
        unary_route<GetDataRequest, UID>("/qel.msp.MspService/GetUID", getter_op(impl, get_uid)),
        unary_route<GetDataRequest, SensorRangefinderV2>("/qel.msp.MspService/GetSensorRangefinderV2",
                                                         getter_op(impl, get_sensor_rangefinder_v2)),
        unary_route<GetDataRequest, SensorOpticFlowV2>("/qel.msp.MspService/GetSensorOpticFlowV2",
                                                       getter_op(impl, get_sensor_optic_flow_v2)),
        unary_route<GetDataRequest, SensorBarometerV2>("/qel.msp.MspService/GetSensorBarometerV2",
                                                       getter_op(impl, get_sensor_barometer_v2)),
        unary_route<GetDataRequest, InavOpticalFlowV2>("/qel.msp.MspService/GetInavOpticalFlowV2",
                                                       getter_op(impl, get_inav_optical_flow_v2)),
        unary_route<GetDataRequest, InavAnalogV2>("/qel.msp.MspService/GetInavAnalogV2",
                                                  getter_op(impl, get_inav_analog_v2)),
        unary_route<GetDataRequest, InavFullLocalPoseV2>("/qel.msp.MspService/GetInavFullLocalPoseV2",
                                                         getter_op(impl, get_inav_full_local_pose_v2)),
        unary_route<GetDataRequest, Position>("/qel.msp.MspService/GetPosition", getter_op(impl, get_position)),
        unary_route<GetDataRequest, Velocity>("/qel.msp.MspService/GetVelocity", getter_op(impl, get_velocity)),
        unary_route<SetName, SetDataStatus>("/qel.msp.MspService/SetNameCmd", setter_op(impl, set_name_cmd)),
        unary_route<SetLedColors, SetDataStatus>("/qel.msp.MspService/SetLedColorsCmd",
                                                 setter_op(impl, set_led_colors_cmd)),
        unary_route<SetLedStripConfig, SetDataStatus>("/qel.msp.MspService/SetLedStripConfigCmd",
                                                      setter_op(impl, set_led_strip_config_cmd)),
        unary_route<Reboot, SetDataStatus>("/qel.msp.MspService/SetRebootCmd", setter_op(impl, set_reboot_cmd)),
        unary_route<SetRawRC, SetDataStatus>("/qel.msp.MspService/SetRawRCCmd", setter_op(impl, set_raw_rc_cmd)),
        unary_route<SetHead, SetDataStatus>("/qel.msp.MspService/SetHeadCmd", setter_op(impl, set_head_cmd)),
        unary_route<SetMotor, SetDataStatus>("/qel.msp.MspService/SetMotorCmd", setter_op(impl, set_motor_cmd)),
        unary_route<SetLedStripModeColor, SetDataStatus>("/qel.msp.MspService/SetLedStripModeColorCmd",
                                                         setter_op(impl, set_led_strip_mode_color_cmd)),
    };
}

// This builds the DxlService table: Ping and Scan are bound directly to MspServiceImpl members,
// followed by 17 read routes and 9 write routes built from rows. WriteIrEncoderReset takes the
// same DxlDeviceRequest as the reads but replies with DxlWriteResponse like the other writes.
std::vector<UnaryRoute> dxl_routes(Impl impl) {
    using namespace qel::dxl;
    using namespace dxl_reads;
    using namespace dxl_writes;
    // Each read route's reply type is its row's Rep, and each write route's request type is its
    // row's Req, so a mismatched row fails where the route is built.
    return {
        unary_route<DxlPingRequest, DxlPingResponse>("/qel.dxl.DxlService/Ping", bind_op(impl, &MspServiceImpl::ping)),
        unary_route<DxlScanRequest, DxlScanResponse>("/qel.dxl.DxlService/Scan", bind_op(impl, &MspServiceImpl::scan)),
        unary_route<DxlDeviceRequest, TiltSensorData>("/qel.dxl.DxlService/ReadTiltSensor",
                                                      dxl_read_op(impl, read_tilt_sensor)),
        unary_route<DxlDeviceRequest, ButtonData>("/qel.dxl.DxlService/ReadButton", dxl_read_op(impl, read_button)),
        unary_route<DxlDeviceRequest, ColorSensorData>("/qel.dxl.DxlService/ReadColorSensor",
                                                       dxl_read_op(impl, read_color_sensor)),
        unary_route<DxlDeviceRequest, BarometerData>("/qel.dxl.DxlService/ReadBarometer",
                                                     dxl_read_op(impl, read_barometer)),
        unary_route<DxlDeviceRequest, TemperatureSensorData>("/qel.dxl.DxlService/ReadTemperatureSensor",
                                                             dxl_read_op(impl, read_temperature_sensor)),
        unary_route<DxlDeviceRequest, ForceSensorData>("/qel.dxl.DxlService/ReadForceSensor",
                                                       dxl_read_op(impl, read_force_sensor)),
        unary_route<DxlDeviceRequest, LightSensorData>("/qel.dxl.DxlService/ReadLightSensor",
                                                       dxl_read_op(impl, read_light_sensor)),
        unary_route<DxlDeviceRequest, NoiseSensorData>("/qel.dxl.DxlService/ReadNoiseSensor",
                                                       dxl_read_op(impl, read_noise_sensor)),
        unary_route<DxlDeviceRequest, LineSensorData>("/qel.dxl.DxlService/ReadLineSensor",
                                                      dxl_read_op(impl, read_line_sensor)),
        unary_route<DxlDeviceRequest, LimitSwitchData>("/qel.dxl.DxlService/ReadLimitSwitch",
                                                       dxl_read_op(impl, read_limit_switch)),
        unary_route<DxlDeviceRequest, IrReceiverData>("/qel.dxl.DxlService/ReadIrReceiver",
                                                      dxl_read_op(impl, read_ir_receiver)),
        unary_route<DxlDeviceRequest, IrEncoderData>("/qel.dxl.DxlService/ReadIrEncoder",
                                                     dxl_read_op(impl, read_ir_encoder)),
        unary_route<DxlDeviceRequest, PotentiometerData>("/qel.dxl.DxlService/ReadPotentiometer",
                                                         dxl_read_op(impl, read_potentiometer)),
        unary_route<DxlDeviceRequest, UltrasonicData>("/qel.dxl.DxlService/ReadUltrasonic",
                                                      dxl_read_op(impl, read_ultrasonic)),
        unary_route<DxlDeviceRequest, JoystickData>("/qel.dxl.DxlService/ReadJoystick",
                                                    dxl_read_op(impl, read_joystick)),
        unary_route<DxlDeviceRequest, DriverDc1ChData>("/qel.dxl.DxlService/ReadDriverDc1Ch",
                                                       dxl_read_op(impl, read_driver_dc1_ch)),
        unary_route<DxlDeviceRequest, DriverDc2ChData>("/qel.dxl.DxlService/ReadDriverDc2Ch",
                                                       dxl_read_op(impl, read_driver_dc2_ch)),
        unary_route<WriteLedRgbRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteLedRgb",
                                                          dxl_write_op(impl, write_led_rgb)),
        unary_route<WriteLedRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteLed", dxl_write_op(impl, write_led)),
        unary_route<WriteBuzzerRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteBuzzer",
                                                          dxl_write_op(impl, write_buzzer)),
        unary_route<WritePowerKeyRequest, DxlWriteResponse>("/qel.dxl.DxlService/WritePowerKey",
                                                            dxl_write_op(impl, write_power_key)),
        unary_route<WriteDriverDc1ChRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteDriverDc1Ch",
                                                               dxl_write_op(impl, write_driver_dc1_ch)),
        unary_route<WriteDriverDc2ChRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteDriverDc2Ch",
                                                               dxl_write_op(impl, write_driver_dc2_ch)),
        unary_route<WriteColorSensorConfigRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteColorSensorConfig",
                                                                     dxl_write_op(impl, write_color_sensor_config)),
        unary_route<WriteNoiseSensorConfigRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteNoiseSensorConfig",
                                                                     dxl_write_op(impl, write_noise_sensor_config)),
        unary_route<DxlDeviceRequest, DxlWriteResponse>("/qel.dxl.DxlService/WriteIrEncoderReset",
                                                        dxl_write_op(impl, write_ir_encoder_reset)),
    };
}

}  // namespace qel_api_msp::grpc_service
