// The MSP service's gRPC server end to end: a real client, the dispatcher,
// MspServiceImpl, the daemon and the fake flight controller over loopback TCP.

#include <gtest/gtest.h>

#include <string>

#include "msp/daemon.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "proto/grpc/client.hpp"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "service_fake_daemon.hpp"
#include "support/fake_fc.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_proto::grpc::Channel;
using qel_api_proto::grpc::unary_call_bytes;
using qel_api_utils::ErrorCode;

// Each test gets its own fake flight controller on a loopback TCP port, a daemon connected to it,
// and a gRPC server on a port the OS picks, with a client channel to that port. Members are
// destroyed in reverse order, so the channel goes first and the fake flight controller, declared
// first, outlives the daemon that talks to it.
class MspGrpcServer : public ::testing::Test {
protected:
    // The order matters: the daemon needs the fake's port, the service needs the daemon's command
    // sender, and the channel needs the server's bound port. A failed ASSERT ends SetUp and leaves
    // the later members empty.
    void SetUp() override {
        auto rt = qel_api_utils::runtime::Runtime::create(3);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        const auto fc_port = fc_.listen_tcp();
        auto daemon = MspDaemonHandle::create(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc_port)));
        ASSERT_TRUE(daemon.ok()) << daemon.error().text;
        daemon_.emplace(std::move(*daemon));
        // Port 0 lets the OS choose a free port; server_->port() reports the port actually bound.
        auto server = serve_msp_grpc(qel_api_utils::SocketAddr{0}, MspServiceImpl::create(daemon_->get_command_sender()),
                                     rt_->executor(), rt_->stops());
        ASSERT_TRUE(server.ok()) << server.error().text;
        server_ = std::move(*server);
        channel_.emplace(Channel::lazy(qel_api_utils::SocketAddr{server_->port()}));
    }

    void TearDown() override {
        rt_->shutdown();
        server_.reset();
    }

    // Sends `request` as raw bytes to the method at `path` and blocks on the runtime until reply
    // bytes or an error status come back. The default empty request is a message with every field
    // unset.
    qel_api_utils::Result<std::string> call(const std::string& path, const std::string& request = {}) {
        return qel_msp_test::run(*rt_, unary_call_bytes(*channel_, path, request));
    }

    qel_test_support::FakeFc fc_;
    std::optional<MspDaemonHandle> daemon_;
    std::unique_ptr<qel_api_utils::runtime::Runtime> rt_;
    std::unique_ptr<qel_api_proto::grpc::GrpcServer> server_;
    std::optional<Channel> channel_;
};

// Every method path reaches its own operation. Requests are empty (MSP) or
// carry id 1 (DXL: field 1 of every request), so the answers tell the
// operations apart where their replies alone cannot.
TEST_F(MspGrpcServer, EveryPathReachesItsOperation) {
    const std::string id1("\x08\x01", 2);
    struct Row {
        std::string method;
        ErrorCode code = ErrorCode::Ok;
        std::string text;
    };
    // Methods that should succeed on an empty request keep code Ok. The two LED set commands need
    // a message field that the empty request lacks, so their rows carry the InvalidArgument status
    // and the text the service returns.
    const Row msp[] = {
        {"GetApiVersion"}, {"GetFCVersion"}, {"GetBoardInfo"}, {"GetBuildInfo"}, {"GetName"},
        {"GetNavPoshold"}, {"GetLedColors"}, {"GetLedStripConfig"}, {"GetSonarAltitude"}, {"GetStatus"},
        {"GetImuData"}, {"GetMotor"}, {"GetRC"}, {"GetAttitude"}, {"GetAltitude"},
        {"GetAnalog"}, {"GetNavStatus"}, {"GetLedStripModeColor"}, {"GetBatteryState"}, {"GetStatusEx"},
        {"GetSensorStatus"}, {"GetUID"}, {"GetSensorRangefinderV2"}, {"GetSensorOpticFlowV2"},
        {"GetSensorBarometerV2"}, {"GetInavOpticalFlowV2"}, {"GetInavAnalogV2"}, {"GetInavFullLocalPoseV2"},
        {"GetPosition"}, {"GetVelocity"}, {"SetNameCmd"},
        {"SetLedColorsCmd", ErrorCode::InvalidArgument, "Missing color"},
        {"SetLedStripConfigCmd", ErrorCode::InvalidArgument, "Missing config"},
        {"SetRebootCmd"}, {"SetRawRCCmd"}, {"SetHeadCmd"}, {"SetMotorCmd"}, {"SetLedStripModeColorCmd"},
    };
    for (const auto& row : msp) {
        SCOPED_TRACE(row.method);
        auto r = call("/qel.msp.MspService/" + row.method);
        if (row.code == ErrorCode::Ok) {
            EXPECT_TRUE(r.ok()) << r.error().text;
        } else {
            // ASSERT, so a call that succeeds here does not go on to read an error that isn't
            // there.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code, row.code);
            EXPECT_EQ(r.error().text, row.text);
        }
    }
    const char* dxl[] = {
        "Ping", "Scan", "ReadTiltSensor", "ReadButton", "ReadColorSensor", "ReadBarometer",
        "ReadTemperatureSensor", "ReadForceSensor", "ReadLightSensor", "ReadNoiseSensor", "ReadLineSensor",
        "ReadLimitSwitch", "ReadIrReceiver", "ReadIrEncoder", "ReadPotentiometer", "ReadUltrasonic",
        "ReadJoystick", "ReadDriverDc1Ch", "ReadDriverDc2Ch", "WriteLedRgb", "WriteLed", "WriteBuzzer",
        "WritePowerKey", "WriteDriverDc1Ch", "WriteDriverDc2Ch", "WriteColorSensorConfig",
        "WriteNoiseSensorConfig", "WriteIrEncoderReset",
    };
    for (const char* method : dxl) {
        SCOPED_TRACE(method);
        auto r = call(std::string("/qel.dxl.DxlService/") + method, id1);
        EXPECT_TRUE(r.ok()) << r.error().text;
    }

    // Replies of the right type with the flight controller's data.
    qel::msp::Attitude attitude;
    // Dereferencing assumes the call succeeded. No reply was set for this call, so -34 is the
    // pitch the fake flight controller reports without it.
    ASSERT_TRUE(attitude.ParseFromString(*call("/qel.msp.MspService/GetAttitude")));
    EXPECT_EQ(attitude.pitch(), -34);
    // ReadButton returns register 27 of DXL device 1, so 0x42 in the reply shows it came from the
    // device read.
    fc_.set_dxl_register(1, 27, 0x42);
    qel::dxl::ButtonData button;
    ASSERT_TRUE(button.ParseFromString(*call("/qel.dxl.DxlService/ReadButton", id1)));
    EXPECT_EQ(button.data(), 0x42u);
    qel::dxl::DxlWriteResponse written;
    // Request bytes: id 1, then field 2 with varint 5. That value must land in register 26.
    ASSERT_TRUE(written.ParseFromString(*call("/qel.dxl.DxlService/WriteLed", std::string("\x08\x01\x10\x05", 4))));
    EXPECT_TRUE(written.success());
    EXPECT_EQ(fc_.dxl_register(1, 26), 5);  // WriteLed, not WriteLedRgb
}

TEST_F(MspGrpcServer, QueryIsNotPartOfThePath) {
    qel::msp::RC rc;
    // The query after the method name is dropped before dispatch, so this still reaches GetRC and
    // returns eight RC channels.
    auto r = call("/qel.msp.MspService/GetRC?a=b");
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(rc.ParseFromString(*r));
    EXPECT_EQ(rc.rc_channels_size(), 8);
    EXPECT_TRUE(call("/qel.dxl.DxlService/Scan?x", std::string("\x08\x01\x10\x03", 4)).ok());
}

TEST_F(MspGrpcServer, OtherPathsAreUnimplemented) {
    // Near misses all count as unknown: wrong case, a trailing slash, a prefix, an extra letter,
    // an empty method, a method of the other service, and a service this server does not host.
    const char* paths[] = {
        "/qel.msp.MspService/GetRc",   "/qel.msp.MspService/GetRC/", "/qel.msp.MspService/GetR",
        "/qel.msp.MspService/GetRCC",  "/qel.msp.MspService/",       "/qel.msp.MspService/Ping",
        "/qel.dxl.DxlService/GetRC",   "/qel.dxl.DxlService/ping",   "/qel.config.ConfigService/GetMSPConfig",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        auto r = call(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::Unimplemented);
        // Unimplemented carries no message text.
        EXPECT_EQ(r.error().text, "");
    }
}

TEST_F(MspGrpcServer, OperationStatusArrivesUnchanged) {
    // Code 1, which GetApiVersion asks for, now answers with two bytes, a length the operation
    // rejects.
    fc_.set_reply(1, {1, 2});
    auto r = call("/qel.msp.MspService/GetApiVersion");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().text, "Invalid API version data length");

    // Field 1 holds the two-byte varint for 254, one past the allowed id range.
    auto bad_id = call("/qel.dxl.DxlService/Ping", std::string("\x08\xFE\x01", 3));
    ASSERT_FALSE(bad_id.ok());
    EXPECT_EQ(bad_id.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(bad_id.error().text, "DXL ID must be 0..253");
}

TEST_F(MspGrpcServer, TakenPortIsATransportError) {
    // Binding the port that the fixture's server already holds must fail, with the transport
    // layer's generic text.
    auto second = serve_msp_grpc(qel_api_utils::SocketAddr{server_->port()},
                                 MspServiceImpl::create(daemon_->get_command_sender()), rt_->executor(), rt_->stops());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "transport error");
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
