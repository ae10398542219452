// The MSP service's gRPC server end to end: a real client, the dispatcher,
// MspServiceImpl, the daemon and the fake flight controller over loopback TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "msp/daemon.hpp"
#include "msp/detail/resync.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "rpc/client.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_fc.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_rpc::Channel;
using qel_api_rpc::unary_call_bytes;
using qel_api_utils::ErrorCode;

class MspGrpcServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = qel_api_utils::runtime::Runtime::create(3);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        auto daemon = MspDaemonHandle::create(transport());
        ASSERT_TRUE(daemon.ok()) << daemon.error().text;
        daemon_.emplace(std::move(*daemon));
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

    // The link the daemon opens to the fake: TCP unless a suite says otherwise.
    virtual TransportConfig transport() { return TransportConfig::tcp("127.0.0.1:" + std::to_string(fc_.listen_tcp())); }

    qel_api_utils::Result<std::string> call(const std::string& path, const std::string& request = {}) {
        return qel_test_support::run(*rt_, unary_call_bytes(*channel_, path, request));
    }

    qel_test_support::FakeFc fc_;
    std::optional<MspDaemonHandle> daemon_;
    std::unique_ptr<qel_api_utils::runtime::Runtime> rt_;
    std::unique_ptr<qel_api_rpc::GrpcServer> server_;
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
    ASSERT_TRUE(attitude.ParseFromString(*call("/qel.msp.MspService/GetAttitude")));
    EXPECT_EQ(attitude.pitch(), -34);
    fc_.set_dxl_register(1, 27, 0x42);
    qel::dxl::ButtonData button;
    ASSERT_TRUE(button.ParseFromString(*call("/qel.dxl.DxlService/ReadButton", id1)));
    EXPECT_EQ(button.data(), 0x42u);
    qel::dxl::DxlWriteResponse written;
    ASSERT_TRUE(written.ParseFromString(*call("/qel.dxl.DxlService/WriteLed", std::string("\x08\x01\x10\x05", 4))));
    EXPECT_TRUE(written.success());
    EXPECT_EQ(fc_.dxl_register(1, 26), 5);  // WriteLed, not WriteLedRgb
}

TEST_F(MspGrpcServer, QueryIsNotPartOfThePath) {
    qel::msp::RC rc;
    auto r = call("/qel.msp.MspService/GetRC?a=b");
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(rc.ParseFromString(*r));
    EXPECT_EQ(rc.rc_channels_size(), 8);
    EXPECT_TRUE(call("/qel.dxl.DxlService/Scan?x", std::string("\x08\x01\x10\x03", 4)).ok());
}

TEST_F(MspGrpcServer, OtherPathsAreUnimplemented) {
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
        EXPECT_EQ(r.error().text, "");
    }
}

TEST_F(MspGrpcServer, OperationStatusArrivesUnchanged) {
    fc_.set_reply(1, {1, 2});
    auto r = call("/qel.msp.MspService/GetApiVersion");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().text, "Invalid API version data length");

    auto bad_id = call("/qel.dxl.DxlService/Ping", std::string("\x08\xFE\x01", 3));
    ASSERT_FALSE(bad_id.ok());
    EXPECT_EQ(bad_id.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(bad_id.error().text, "DXL ID must be 0..253");
}

// A misbehaving flight controller and many callers at once, through the
// whole service: every call ends with data read for it (this round's, of
// its own kind) or with an error status; never with a reply meant for an
// earlier request or for another method. Each round has its own data: its
// number is the attitude's roll and the altitude.
TEST_F(MspGrpcServer, EveryCallerGetsItsOwnDataOrAnError) {
    using qel_test_support::Fault;
    using qel_test_support::FaultKind;
    using namespace std::chrono_literals;
    struct Round {
        const char* name;
        void (*arrange)(qel_test_support::FakeFc&);
        int attitudes, altitudes, sets;
        bool attitude_may_time_out = false;
    } rounds[] = {
        {"answered SETs, another code first, a stray $M",
         [](qel_test_support::FakeFc& fc) {
             fc.set_fault(200, Fault{FaultKind::AnswerSet, 0, {}, 0, 2ms});
             fc.set_fault(108, Fault{FaultKind::OtherCodeFirst, 109, {}, 0, 5ms});
             fc.set_fault(109, Fault{FaultKind::StrayPrefix});
         },
         8, 8, 8},
        {"an attitude reply after the time-out",
         [](qel_test_support::FakeFc& fc) {
             fc.clear_fault(109);
             fc.set_fault(108, Fault{FaultKind::Delay, 0, {}, 0, 1300ms, true});
         },
         1, 0, 0, true},
        // The late reply of the round before is still on its way.
        {"after the late reply", [](qel_test_support::FakeFc& fc) { fc.clear_fault(200); }, 8, 8, 8},
    };
    using qel_api_rpc::unary_call;
    int round_number = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const int n = ++round_number;
        const auto b0 = static_cast<std::uint8_t>(n);
        fc_.set_reply(108, {b0, 0, 0xDE, 0xFF, 180, 0});
        fc_.set_reply(109, {b0, 0, 0, 0, 0, 0, b0, 0, 0, 0});
        round.arrange(fc_);

        std::vector<std::future<qel_api_utils::Result<qel::msp::Attitude>>> attitudes;
        std::vector<std::future<qel_api_utils::Result<qel::msp::Altitude>>> altitudes;
        std::vector<std::future<qel_api_utils::Result<qel::msp::SetDataStatus>>> sets;
        qel::msp::SetRawRC rc;
        for (int c = 0; c < 8; ++c) rc.add_rc_channels(1500);
        for (int i = 0; i < std::max({round.attitudes, round.altitudes, round.sets}); ++i) {
            if (i < round.attitudes) {
                attitudes.push_back(qel_test_support::start(*rt_, unary_call<qel::msp::Attitude>(
                                                                      *channel_, "/qel.msp.MspService/GetAttitude",
                                                                      qel::msp::GetDataRequest{})));
            }
            if (i < round.altitudes) {
                altitudes.push_back(qel_test_support::start(*rt_, unary_call<qel::msp::Altitude>(
                                                                      *channel_, "/qel.msp.MspService/GetAltitude",
                                                                      qel::msp::GetDataRequest{})));
            }
            if (i < round.sets) {
                sets.push_back(qel_test_support::start(
                    *rt_, unary_call<qel::msp::SetDataStatus>(*channel_, "/qel.msp.MspService/SetRawRCCmd", rc)));
            }
        }
        for (auto& f : attitudes) {
            auto a = qel_test_support::get_within(f);
            if (a.ok()) {
                EXPECT_EQ(a->roll(), n);
                EXPECT_EQ(a->pitch(), -34);
                EXPECT_EQ(a->yaw(), 180);
            } else {
                EXPECT_TRUE(round.attitude_may_time_out);
                EXPECT_EQ(a.error().code, ErrorCode::Internal);
                EXPECT_EQ(a.error().text, "Transport error: Operation timed out");
            }
        }
        for (auto& f : altitudes) {
            auto a = qel_test_support::get_within(f);
            ASSERT_TRUE(a.ok()) << a.error().text;
            EXPECT_EQ(a->estimated_altitude(), n);
            EXPECT_EQ(a->baro_altitude(), n);
        }
        for (auto& f : sets) EXPECT_TRUE(qel_test_support::get_within(f).ok());
    }
}

// Over either link.
class MspGrpcServerOver : public MspGrpcServer, public ::testing::WithParamInterface<bool /* serial */> {
protected:
    TransportConfig transport() override {
        return GetParam() ? TransportConfig::serial(fc_.open_pty(false), 115200) : MspGrpcServer::transport();
    }
};

// Callers send RC SETs, each acknowledged once queued, and then ask for the
// attitude. The controller, one command each 10 ms, answers every SET
// first, in order: 2.4 s of answers, more bytes than a reply may have. The
// query waits for its own reply, made after the call began. So that the
// SETs are still to be carried out when the query is written, the
// controller starts on them once it has received them all (the pty is not
// paced: what is written crosses it at once).
TEST_P(MspGrpcServerOver, AQueryBehindABurstOfSetsGetsItsReply) {
    using namespace std::chrono_literals;
    using qel_api_rpc::unary_call;
    constexpr int kCallers = 4;
    constexpr int kSetsEach = 60;
    constexpr std::size_t kRcSetBytes = 25;  // a v2 frame of 8 channels
    fc_.answer_sets(true);
    fc_.command_cycle(10ms);
    fc_.defer_commands_until(qel_api_msp::detail::kResyncLength + kCallers * kSetsEach * kRcSetBytes);

    qel::msp::SetRawRC rc;
    for (int c = 0; c < 8; ++c) rc.add_rc_channels(1500);
    auto caller = [](Channel channel, qel::msp::SetRawRC rc) -> boost::asio::awaitable<qel_api_utils::Result<void>> {
        for (int i = 0; i < kSetsEach; ++i) {
            auto set = co_await unary_call<qel::msp::SetDataStatus>(channel, "/qel.msp.MspService/SetRawRCCmd", rc);
            if (!set.ok()) co_return set.error();
        }
        co_return qel_api_utils::ok_result();
    };
    std::vector<std::future<qel_api_utils::Result<void>>> callers;
    for (int c = 0; c < kCallers; ++c) callers.push_back(qel_test_support::start(*rt_, caller(*channel_, rc)));
    for (auto& c : callers) ASSERT_TRUE(qel_test_support::get_within(c).ok());

    fc_.set_reply(108, {77, 0, 0xDE, 0xFF, 180, 0});  // what an answer made from now on carries
    auto attitude = qel_test_support::start(
        *rt_, unary_call<qel::msp::Attitude>(*channel_, "/qel.msp.MspService/GetAttitude", qel::msp::GetDataRequest{}));
    auto a = qel_test_support::get_within(attitude);
    ASSERT_TRUE(a.ok()) << a.error().text;
    EXPECT_EQ(a->roll(), 77);
    EXPECT_EQ(fc_.frame_count(), static_cast<std::size_t>(kCallers * kSetsEach + 1));
}

INSTANTIATE_TEST_SUITE_P(EitherLink, MspGrpcServerOver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Serial" : "Tcp"; });

TEST_F(MspGrpcServer, TakenPortIsATransportError) {
    auto second = serve_msp_grpc(qel_api_utils::SocketAddr{server_->port()},
                                 MspServiceImpl::create(daemon_->get_command_sender()), rt_->executor(), rt_->stops());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "transport error");
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
