/*
 * Builds the gateway's route table. build() lists each HTTP route as a typed row, and row<Req,
 * Rep> turns it into a plain Route that carries the full mounted path, the gRPC method path and
 * two factories for empty request and reply records. routes() builds that list once and hands out
 * a read-only view of it. service_info maps a Service to its mount prefix and log target by
 * indexing kServices with the enum's value, so the row order of kServices must follow the order of
 * Service.
 */
#include "gateway/routers/table.hpp"

#include <cstddef>
#include <vector>

#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/vis.pb.h"

namespace qel_api_gateway::routers {

namespace {

using google::protobuf::Message;

// In the order of Service. DXL failures share the MSP routers' target.
constexpr ServiceInfo kServices[] = {
    {"/qel-api/gateway/msp", "qel_api_gateway::routers::msp_routers"},
    {"/qel-api/gateway/dxl", "qel_api_gateway::routers::msp_routers"},
    {"/qel-api/gateway/nav", "qel_api_gateway::routers::nav_routers"},
    {"/qel-api/gateway/vis", "qel_api_gateway::routers::vision_routers"},
};

// Each instantiation per record type yields a plain function whose address fits MakeRecord. Every
// call heap-allocates a fresh default-constructed record, and the caller owns it through the
// unique_ptr. The conversion to unique_ptr<Message> compiles only when M derives from
// google::protobuf::Message, so putting a non-message type in a row is a build error.
template <class M>
std::unique_ptr<Message> make() {
    return std::make_unique<M>();
}

// Typed rows: the records are named here, so each row's request and reply
// types are those of the generated code (and are linked in).
template <class Req, class Rep>
Route row(Service service, Method method, std::string_view path, std::string_view grpc_path) {
    // The prefix is read while the row is built and fixed into the owned string, for example Msp
    // with "/attitude" gives "/qel-api/gateway/msp/attitude". The route's own path supplies the
    // separating '/', because the prefix has none at its end.
    std::string full(service_info(service).prefix);
    full += path;
    // grpc_path is kept as a view, not copied. Every caller in build passes a string literal,
    // which lives for the whole program, and any new caller must likewise pass storage that
    // outlives the table.
    return Route{service, method, std::move(full), grpc_path, &make<Req>, &make<Rep>};
}

// Fixes Method::Get, so each query row reads as a type pair, a path and a gRPC path.
template <class Req, class Rep>
Route get(Service service, std::string_view path, std::string_view grpc_path) {
    return row<Req, Rep>(service, Method::Get, path, grpc_path);
}

// Fixes Method::Post; every MSP command, DXL and navigation row below goes through it.
template <class Req, class Rep>
Route post(Service service, std::string_view path, std::string_view grpc_path) {
    return row<Req, Rep>(service, Method::Post, path, grpc_path);
}

// Row order is the vector's order and so the order routes() hands out; moving a row changes its
// place for whoever iterates the table. The using-directives bring the MSP and DXL record names in
// unqualified, while navigation and vision types come in one name at a time or fully qualified.
std::vector<Route> build() {
    using namespace qel::msp;
    using namespace qel::dxl;
    using qel::nav::AltitudeData;
    using qel::nav::Land;
    using qel::nav::NavStatusResponse;
    using qel::nav::Yaw;
    using qel::vis::GetVisDataRequest;
    // Short aliases keep most rows on one line; they are constexpr enum values, so they cost
    // nothing at run time.
    constexpr auto kMsp = Service::Msp;
    constexpr auto kDxl = Service::Dxl;
    constexpr auto kNav = Service::Nav;
    constexpr auto kVis = Service::Vis;
    // Each service's rows sit together. MSP queries all take GetDataRequest and MSP commands are
    // all answered by SetDataStatus. Every DXL row is a POST, navigation commands are all answered
    // by NavStatusResponse, and vision queries all take GetVisDataRequest. Several rows share both
    // types, such as DxlDeviceRequest for every DXL read and for the IR encoder reset, so only the
    // path and gRPC path tell those calls apart.
    return {
        get<GetDataRequest, ApiVersion>(kMsp, "/api_version", "/qel.msp.MspService/GetApiVersion"),
        get<GetDataRequest, FCVersion>(kMsp, "/fc_version", "/qel.msp.MspService/GetFCVersion"),
        get<GetDataRequest, BoardInfo>(kMsp, "/board_info", "/qel.msp.MspService/GetBoardInfo"),
        get<GetDataRequest, BuildInfo>(kMsp, "/build_info", "/qel.msp.MspService/GetBuildInfo"),
        get<GetDataRequest, Name>(kMsp, "/name", "/qel.msp.MspService/GetName"),
        get<GetDataRequest, NavPoshold>(kMsp, "/nav_poshold", "/qel.msp.MspService/GetNavPoshold"),
        get<GetDataRequest, LedColors>(kMsp, "/led_colors", "/qel.msp.MspService/GetLedColors"),
        get<GetDataRequest, LedStripConfig>(kMsp, "/led_strip_config", "/qel.msp.MspService/GetLedStripConfig"),
        get<GetDataRequest, SonarAltitude>(kMsp, "/sonar_altitude", "/qel.msp.MspService/GetSonarAltitude"),
        get<GetDataRequest, Status>(kMsp, "/status", "/qel.msp.MspService/GetStatus"),
        get<GetDataRequest, RawImu>(kMsp, "/imu", "/qel.msp.MspService/GetImuData"),
        get<GetDataRequest, Motor>(kMsp, "/motor", "/qel.msp.MspService/GetMotor"),
        get<GetDataRequest, RC>(kMsp, "/rc", "/qel.msp.MspService/GetRC"),
        get<GetDataRequest, Attitude>(kMsp, "/attitude", "/qel.msp.MspService/GetAttitude"),
        get<GetDataRequest, Altitude>(kMsp, "/altitude", "/qel.msp.MspService/GetAltitude"),
        get<GetDataRequest, Analog>(kMsp, "/analog", "/qel.msp.MspService/GetAnalog"),
        get<GetDataRequest, NavStatus>(kMsp, "/nav_status", "/qel.msp.MspService/GetNavStatus"),
        get<GetDataRequest, LedStripModeColors>(kMsp, "/led_strip_mode_color",
                                                "/qel.msp.MspService/GetLedStripModeColor"),
        get<GetDataRequest, BatteryState>(kMsp, "/battery_state", "/qel.msp.MspService/GetBatteryState"),
        get<GetDataRequest, StatusEx>(kMsp, "/status_ex", "/qel.msp.MspService/GetStatusEx"),
        get<GetDataRequest, SensorStatus>(kMsp, "/sensor_status", "/qel.msp.MspService/GetSensorStatus"),
        get<GetDataRequest, UID>(kMsp, "/uid", "/qel.msp.MspService/GetUID"),
        get<GetDataRequest, Position>(kMsp, "/position", "/qel.msp.MspService/GetPosition"),
        get<GetDataRequest, Velocity>(kMsp, "/velocity", "/qel.msp.MspService/GetVelocity"),

        post<SetName, SetDataStatus>(kMsp, "/cmd/name", "/qel.msp.MspService/SetNameCmd"),
        post<SetLedColors, SetDataStatus>(kMsp, "/cmd/led_colors", "/qel.msp.MspService/SetLedColorsCmd"),
        post<SetLedStripConfig, SetDataStatus>(kMsp, "/cmd/led_strip_config",
                                               "/qel.msp.MspService/SetLedStripConfigCmd"),
        post<Reboot, SetDataStatus>(kMsp, "/cmd/reboot", "/qel.msp.MspService/SetRebootCmd"),
        post<SetRawRC, SetDataStatus>(kMsp, "/cmd/raw_rc", "/qel.msp.MspService/SetRawRCCmd"),
        post<SetHead, SetDataStatus>(kMsp, "/cmd/head", "/qel.msp.MspService/SetHeadCmd"),
        post<SetMotor, SetDataStatus>(kMsp, "/cmd/motor", "/qel.msp.MspService/SetMotorCmd"),
        post<SetLedStripModeColor, SetDataStatus>(kMsp, "/cmd/led_strip_mode_color",
                                                  "/qel.msp.MspService/SetLedStripModeColorCmd"),

        post<DxlPingRequest, DxlPingResponse>(kDxl, "/ping", "/qel.dxl.DxlService/Ping"),
        post<DxlScanRequest, DxlScanResponse>(kDxl, "/scan", "/qel.dxl.DxlService/Scan"),
        post<DxlDeviceRequest, TiltSensorData>(kDxl, "/read_tilt_sensor", "/qel.dxl.DxlService/ReadTiltSensor"),
        post<DxlDeviceRequest, ButtonData>(kDxl, "/read_button", "/qel.dxl.DxlService/ReadButton"),
        post<DxlDeviceRequest, ColorSensorData>(kDxl, "/read_color_sensor", "/qel.dxl.DxlService/ReadColorSensor"),
        post<DxlDeviceRequest, BarometerData>(kDxl, "/read_barometer", "/qel.dxl.DxlService/ReadBarometer"),
        post<DxlDeviceRequest, TemperatureSensorData>(kDxl, "/read_temperature_sensor",
                                                      "/qel.dxl.DxlService/ReadTemperatureSensor"),
        post<DxlDeviceRequest, ForceSensorData>(kDxl, "/read_force_sensor", "/qel.dxl.DxlService/ReadForceSensor"),
        post<DxlDeviceRequest, LightSensorData>(kDxl, "/read_light_sensor", "/qel.dxl.DxlService/ReadLightSensor"),
        post<DxlDeviceRequest, NoiseSensorData>(kDxl, "/read_noise_sensor", "/qel.dxl.DxlService/ReadNoiseSensor"),
        post<DxlDeviceRequest, LineSensorData>(kDxl, "/read_line_sensor", "/qel.dxl.DxlService/ReadLineSensor"),
        post<DxlDeviceRequest, LimitSwitchData>(kDxl, "/read_limit_switch", "/qel.dxl.DxlService/ReadLimitSwitch"),
        post<DxlDeviceRequest, IrReceiverData>(kDxl, "/read_ir_receiver", "/qel.dxl.DxlService/ReadIrReceiver"),
        post<DxlDeviceRequest, IrEncoderData>(kDxl, "/read_ir_encoder", "/qel.dxl.DxlService/ReadIrEncoder"),
        post<DxlDeviceRequest, PotentiometerData>(kDxl, "/read_potentiometer",
                                                  "/qel.dxl.DxlService/ReadPotentiometer"),
        post<DxlDeviceRequest, UltrasonicData>(kDxl, "/read_ultrasonic", "/qel.dxl.DxlService/ReadUltrasonic"),
        post<DxlDeviceRequest, JoystickData>(kDxl, "/read_joystick", "/qel.dxl.DxlService/ReadJoystick"),
        post<DxlDeviceRequest, DriverDc1ChData>(kDxl, "/read_driver_dc1_ch", "/qel.dxl.DxlService/ReadDriverDc1Ch"),
        post<DxlDeviceRequest, DriverDc2ChData>(kDxl, "/read_driver_dc2_ch", "/qel.dxl.DxlService/ReadDriverDc2Ch"),
        post<WriteLedRgbRequest, DxlWriteResponse>(kDxl, "/write_led_rgb", "/qel.dxl.DxlService/WriteLedRgb"),
        post<WriteLedRequest, DxlWriteResponse>(kDxl, "/write_led", "/qel.dxl.DxlService/WriteLed"),
        post<WriteBuzzerRequest, DxlWriteResponse>(kDxl, "/write_buzzer", "/qel.dxl.DxlService/WriteBuzzer"),
        post<WritePowerKeyRequest, DxlWriteResponse>(kDxl, "/write_power_key", "/qel.dxl.DxlService/WritePowerKey"),
        post<WriteDriverDc1ChRequest, DxlWriteResponse>(kDxl, "/write_driver_dc1_ch",
                                                        "/qel.dxl.DxlService/WriteDriverDc1Ch"),
        post<WriteDriverDc2ChRequest, DxlWriteResponse>(kDxl, "/write_driver_dc2_ch",
                                                        "/qel.dxl.DxlService/WriteDriverDc2Ch"),
        post<WriteColorSensorConfigRequest, DxlWriteResponse>(kDxl, "/write_color_sensor_config",
                                                              "/qel.dxl.DxlService/WriteColorSensorConfig"),
        post<WriteNoiseSensorConfigRequest, DxlWriteResponse>(kDxl, "/write_noise_sensor_config",
                                                              "/qel.dxl.DxlService/WriteNoiseSensorConfig"),
        post<DxlDeviceRequest, DxlWriteResponse>(kDxl, "/write_ir_encoder_reset",
                                                 "/qel.dxl.DxlService/WriteIrEncoderReset"),

        post<AltitudeData, NavStatusResponse>(kNav, "/cmd/takeoff", "/qel.nav.NavigationManager/CommandTakeoff"),
        post<Land, NavStatusResponse>(kNav, "/cmd/land", "/qel.nav.NavigationManager/CommandLand"),
        post<qel::nav::Vector3, NavStatusResponse>(kNav, "/cmd/move", "/qel.nav.NavigationManager/CommandMove"),
        post<qel::nav::Vector2, NavStatusResponse>(kNav, "/cmd/velocity",
                                                   "/qel.nav.NavigationManager/CommandVelocity"),
        post<AltitudeData, NavStatusResponse>(kNav, "/cmd/altitude", "/qel.nav.NavigationManager/CommandAltitude"),
        post<Yaw, NavStatusResponse>(kNav, "/cmd/yaw", "/qel.nav.NavigationManager/CommandYaw"),

        get<GetVisDataRequest, qel::vis::ImageData>(kVis, "/image", "/qel.vis.VisionManager/GetImage"),
        get<GetVisDataRequest, qel::vis::ArucoData>(kVis, "/arucos", "/qel.vis.VisionManager/GetArucos"),
        get<GetVisDataRequest, qel::vis::QRCodeData>(kVis, "/qrcodes", "/qel.vis.VisionManager/GetQRCodes"),
        get<GetVisDataRequest, qel::vis::BlobData>(kVis, "/blobs", "/qel.vis.VisionManager/GetBlobs"),
        get<GetVisDataRequest, qel::vis::CameraParameters>(kVis, "/camera_parameters",
                                                           "/qel.vis.VisionManager/GetCameraParameters"),
    };
}

}  // namespace

// The cast maps Msp, Dxl, Nav and Vis to 0, 1, 2 and 3, which must match the row order of
// kServices. The argument must be one of those four, since the index is not checked. The returned
// reference points into a constexpr array and stays valid for the whole process.
const ServiceInfo& service_info(Service service) { return kServices[static_cast<std::size_t>(service)]; }

std::span<const Route> routes() {
    // As a function-local static, the vector is built on the first call, with the language
    // guaranteeing a single initialization even if threads reach it together, and it is never
    // rebuilt.
    static const std::vector<Route> kRoutes = build();
    // The span views the static vector, so callers get read-only rows that stay valid after the
    // call returns.
    return kRoutes;
}

}  // namespace qel_api_gateway::routers
