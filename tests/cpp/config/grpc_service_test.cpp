// The configuration service through real gRPC: its operations, its route
// table, and its main task against a stand-in observer.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "config/defaults.hpp"
#include "config/grpc_service.hpp"
#include "config/routes.hpp"
#include "config/run.hpp"
#include "rpc/client.hpp"
#include "support/fake_observer.hpp"
#include "support/grpc_calls.hpp"
#include "support/ports.hpp"
#include "support/run_coroutine.hpp"
#include "support/served_routes.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using qel_api_config::defaults::DroneModel;
using qel_api_config::grpc_service::ConfigServiceImpl;
using qel_api_config::grpc_service::drone_model_for_board;
using qel_api_rpc::Channel;
using qel_api_rpc::unary_call;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::ErrorCode;
using qel_api_utils::Result;
using qel_api_utils::SocketAddr;
using qel_api_utils::runtime::Runtime;
using qel_test_support::FakeObserver;
using qel_test_support::RawCallCase;
using qel_test_support::free_port;
using qel_test_support::get_within;

// Builds a fresh default configuration on every call, so each test can change its copy without
// affecting the others.
qel::config::Config builtin() { return qel_api_config::defaults::build_default_config(); }

// co_spawn's future needs a default-constructible value.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
std::optional<T> run_on(Runtime& rt, boost::asio::awaitable<T> task) {
    return get_within(boost::asio::co_spawn(rt.io(), as_optional(std::move(task)), boost::asio::use_future));
}

// Board names map only on an exact, case-sensitive match. Lower case, a leading or trailing space,
// an empty string or a prefix all fall back to default_.
TEST(ConfigService, BoardIdentifiersMapExactly) {
    struct Row {
        const char* board;
        DroneModel model;
    };
    const Row rows[] = {
        {"TN68", DroneModel::pelk},         {"KZ90", DroneModel::uzt},      {"KZ90W", DroneModel::drastavinek},
        {"kz90", DroneModel::default_},     {" KZ90", DroneModel::default_}, {"KZ90 ", DroneModel::default_},
        {"", DroneModel::default_},         {"TN6", DroneModel::default_},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.board);
        EXPECT_EQ(drone_model_for_board(row.board), row.model);
    }
}

// When a section is unset, its getter fails with an internal error naming its own RPC, while the
// parent's getter still succeeds and simply has the child absent. The observer channel is lazy on
// a free port and the getters never use it.
TEST(ConfigService, GettersFailForAnAbsentSectionWithTheirOwnName) {
    qel::config::Config config = builtin();
    config.mutable_vision()->clear_camera();
    config.mutable_navigation()->clear_command();
    ConfigServiceImpl impl(ObserverServiceClient(Channel::lazy({free_port()})), config);

    auto vision = impl.get_vision_config();
    ASSERT_TRUE(vision.ok());
    EXPECT_FALSE(vision->has_camera());
    EXPECT_TRUE(vision->has_blob());

    auto camera = impl.get_camera_config();
    ASSERT_FALSE(camera.ok());
    EXPECT_EQ(camera.error(), qel_api_utils::Error::internal("GetCameraConfig not available"));
    EXPECT_EQ(impl.get_command_takeoff_config().error().text, "GetCommandTakeoffConfig not available");
    EXPECT_EQ(impl.get_command_move_config().error().text, "GetCommandMoveConfig not available");
    EXPECT_EQ(impl.get_command_speed_config().error().text, "GetCommandSpeedConfig not available");
    EXPECT_TRUE(impl.get_navigation_config().ok());
    EXPECT_TRUE(impl.get_global_planner_config().ok());
    EXPECT_TRUE(impl.get_local_controller_config().ok());

    // With an empty Config, even the top-level getters fail.
    qel::config::Config empty;
    ConfigServiceImpl bare(ObserverServiceClient(Channel::lazy({free_port()})), empty);
    EXPECT_EQ(bare.get_msp_config().error().text, "GetMSPConfig not available");
    EXPECT_EQ(bare.get_logger_config().error().text, "GetLoggerConfig not available");
}

// The service's routes served on a free port, with a client channel to them.
class ConfigServer : public ::testing::Test {
protected:
    // Keeps its own pointer to the implementation so tests can read current() while the routes
    // hold another.
    void start(std::shared_ptr<ConfigServiceImpl> impl) {
        impl_ = impl;
        served_.emplace(qel_api_config::config_routes(std::move(impl)));
        channel_.emplace(Channel::lazy(served_->addr()));
    }

    template <class Rep, class Req = qel::config::GetConfigRequest>
    Result<Rep> call(const std::string& method, Req request = {}) {
        return *run_on(served_->runtime(),
                       unary_call<Rep>(*channel_, "/qel.config.ConfigService/" + method, std::move(request)));
    }

    // served_ and channel_ are optional so that they can be built in start, after the
    // implementation exists.
    std::shared_ptr<ConfigServiceImpl> impl_;
    std::optional<qel_test_support::ServedRoutes> served_;
    std::optional<Channel> channel_;
};

TEST_F(ConfigServer, EachPathReachesItsOwnOperation) {
    FakeObserver observer;
    start(std::make_shared<ConfigServiceImpl>(ObserverServiceClient(Channel::lazy(observer.addr())), builtin()));
    const auto config = builtin();

    // Three paths of one length, each with its own reply.
    auto vision = call<qel::config::VisionConfig>("GetVisionConfig");
    ASSERT_TRUE(vision.ok()) << vision.error().text;
    EXPECT_TRUE(MessageDifferencer::Equals(*vision, config.vision()));
    auto logger = call<qel::config::LoggerConfig>("GetLoggerConfig");
    ASSERT_TRUE(logger.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*logger, config.logger()));
    auto camera = call<qel::config::CameraConfig>("GetCameraConfig");
    ASSERT_TRUE(camera.ok());
    EXPECT_EQ(camera->url(), config.vision().camera().url());

    auto msp = call<qel::config::MspConfig>("GetMSPConfig");
    ASSERT_TRUE(msp.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*msp, config.msp()));
    auto takeoff = call<qel::config::TakeoffConfig>("GetCommandTakeoffConfig");
    ASSERT_TRUE(takeoff.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*takeoff, config.navigation().command().cmd_takeoff()));
    auto planner = call<qel::config::GlobalPlannerConfig>("GetGlobalPlannerConfig");
    ASSERT_TRUE(planner.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*planner, config.navigation().global()));

    // Route lookup is exact. A change of case, a trailing slash or a missing last letter gets
    // Unimplemented, not the nearest route.
    for (const char* variant : {"GetMspConfig", "getMSPConfig", "GetMSPConfig/", "GetMSPConfi"}) {
        SCOPED_TRACE(variant);
        auto r = call<qel::config::MspConfig>(variant);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::Unimplemented);
    }
}

TEST_F(ConfigServer, RequestFramesAreReadAsTheRouteSays) {
    FakeObserver observer;
    start(std::make_shared<ConfigServiceImpl>(ObserverServiceClient(Channel::lazy(observer.addr())), builtin()));
    const auto config = builtin();
    const std::string msp = config.msp().SerializeAsString();
    const std::string kz90 = std::string{0x0a, 0x04} + "KZ90";  // SelectedDroneRequest{name: "KZ90"}

    const std::string path = "/qel.config.ConfigService/";
    // swapped says whether the call must replace the implementation's current configuration. Only
    // the SelectConfigByDrone call that decodes and succeeds should do so.
    const struct Row {
        RawCallCase call;
        bool swapped;
    } rows[] = {
        {{"a query is not part of the path", path + "GetMSPConfig?x=1&y", {""}, grpc::StatusCode::OK, "", {msp}},
         false},
        {{"a zero-length message is a request", path + "GetLoggerConfig", {""}, grpc::StatusCode::OK, "",
          {config.logger().SerializeAsString()}},
         false},
        {{"fields of a getter's request are skipped", path + "GetMSPConfig", {kz90}, grpc::StatusCode::OK, "", {msp}},
         false},
        {{"no request message", path + "SelectConfigByDrone", {}, grpc::StatusCode::INTERNAL,
          "Missing request message.", {}},
         false},
        {{"name that is not UTF-8", path + "SelectConfigByDrone", {std::string{0x0a, 0x01, '\xff'}},
          grpc::StatusCode::INTERNAL,
          "failed to decode Protobuf message: SelectedDroneRequest.name: invalid string value: data is not UTF-8 "
          "encoded",
          {}},
         false},
        {{"selection replies one empty message", path + "SelectConfigByDrone", {kz90}, grpc::StatusCode::OK, "", {""}},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call.name);
        // A change in current() between before and after shows that a swap happened.
        auto before = impl_->current();
        qel_test_support::expect_raw_call(served_->port(), row.call);
        EXPECT_EQ(impl_->current() != before, row.swapped);
    }
    // Only the selection that was read reached the observer.
    ASSERT_TRUE(observer.log().wait_for("NotifyDroneSelected"));
    EXPECT_EQ(observer.log().of("NotifyDroneSelected"), std::vector<std::string>{"KZ90"});
}

// "kz90" maps to default_ in the board table, yet the selection still swaps the configuration and
// passes the name to the observer exactly as sent.
TEST_F(ConfigServer, SelectionSwapsTheConfigurationAndTellsTheObserver) {
    FakeObserver observer;
    start(std::make_shared<ConfigServiceImpl>(ObserverServiceClient(Channel::lazy(observer.addr())), builtin()));
    auto before = impl_->current();

    qel::config::SelectedDroneRequest request;
    request.set_name("kz90");
    auto r = call<google::protobuf::Empty>("SelectConfigByDrone", request);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(observer.log().wait_for("NotifyDroneSelected"));
    EXPECT_EQ(observer.log().of("NotifyDroneSelected"), std::vector<std::string>{"kz90"});
    EXPECT_NE(impl_->current(), before);
}

// With no observer listening, the call fails with the notify error, yet current() has already
// changed and later getters still work. The swap comes first and the notification second.
TEST_F(ConfigServer, SelectionKeepsTheNewConfigurationWhenTheObserverIsGone) {
    start(std::make_shared<ConfigServiceImpl>(ObserverServiceClient(Channel::lazy({free_port()})), builtin()));
    auto before = impl_->current();

    qel::config::SelectedDroneRequest request;
    request.set_name("TN68");
    auto r = call<google::protobuf::Empty>("SelectConfigByDrone", request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), qel_api_utils::Error::internal(
                             "Failed to notify observer: code: 'Unknown error', message: \"Service was not ready: "
                             "transport error\""));
    EXPECT_NE(impl_->current(), before);
    EXPECT_TRUE(call<qel::config::MspConfig>("GetMSPConfig").ok());
}

// The main task, as the runtime wrapper runs it.
class ConfigMainTask : public ::testing::Test {
protected:
    // Puts the observer address and a free config port into a copy of the default address table,
    // then spawns run with the runtime's stop source. The future resolves when run returns.
    std::future<Result<void>> start(SocketAddr observer) {
        addrs_[qel_api_utils::kObserverAddr] = observer;
        addrs_[qel_api_utils::kConfigAddr] = {free_port()};
        return rt_->spawn(qel_api_config::run(addrs_, rt_->stops()));
    }
    // Shutting the runtime down ends any task that a failed assertion left running.
    void TearDown() override { rt_->shutdown(); }

    qel_api_utils::Addrs addrs_ = qel_api_utils::ADDRS;
    std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create(2));
};

// The observer first gets WaitForService and then NotifyReady, both for "config". If readiness
// never arrives, the message shows run's error when run has already ended.
TEST_F(ConfigMainTask, ServesAndReportsReady) {
    FakeObserver observer;
    auto done = start(observer.addr());
    ASSERT_TRUE(observer.log().wait_for("NotifyReady"))
        << (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? get_within(done).error().text
                                                                                  : "the main task still runs");
    EXPECT_EQ(observer.log().of("WaitForService"), std::vector<std::string>{"config"});
    EXPECT_EQ(observer.log().of("NotifyReady"), std::vector<std::string>{"config"});

    auto msp = run_on(*rt_, unary_call<qel::config::MspConfig>(Channel::lazy(addrs_[qel_api_utils::kConfigAddr]),
                                                               "/qel.config.ConfigService/GetMSPConfig",
                                                               qel::config::GetConfigRequest()));
    ASSERT_TRUE(msp->ok()) << msp->error().text;
    // 5760 is the built-in MSP port, the standard MSP-over-TCP port named in that field's
    // description.
    EXPECT_EQ((*msp)->port(), 5760);

    // Stopping is how run ends here, and it reports Cancelled rather than success.
    rt_->stops()->stop();
    auto outcome = get_within(done);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
}

TEST_F(ConfigMainTask, ServesBeforeTheObserverHasHeardItIsReady) {
    // With the observer's ready option set, the config server must still answer a getter once
    // NotifyReady has been seen.
    FakeObserver observer({.ready = true});
    auto done = start(observer.addr());
    ASSERT_TRUE(observer.log().wait_for("NotifyReady"));
    auto msp = run_on(*rt_, unary_call<qel::config::MspConfig>(Channel::lazy(addrs_[qel_api_utils::kConfigAddr]),
                                                               "/qel.config.ConfigService/GetMSPConfig",
                                                               qel::config::GetConfigRequest()));
    EXPECT_TRUE(msp->ok());
    rt_->stops()->stop();
    EXPECT_EQ(get_within(done).error().code, ErrorCode::Cancelled);
}

// Without an observer, run fails at the first observer call with the transport text. check_bind
// still succeeds afterwards, so the config port was never held.
TEST_F(ConfigMainTask, FailsWithTransportErrorWithoutObserver) {
    auto outcome = get_within(start({free_port()}));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "transport error");
    EXPECT_TRUE(qel_api_rpc::check_bind(addrs_[qel_api_utils::kConfigAddr]).ok());
}

TEST_F(ConfigMainTask, FailsWithTheSystemTextWhenItsPortIsTaken) {
    FakeObserver observer;
    // The Listener holds the config port, so run's bind fails with the operating system's text.
    qel_test_support::Listener taken;

    addrs_[qel_api_utils::kObserverAddr] = observer.addr();
    addrs_[qel_api_utils::kConfigAddr] = {taken.port()};
    auto outcome = get_within(rt_->spawn(qel_api_config::run(addrs_, rt_->stops())));
    // The port is released only after run has returned, so it was taken for the whole attempt.
    taken.close();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "Address already in use (os error 98)");
    // WaitForService went out but NotifyReady never did, so the bind comes after the wait and
    // before readiness.
    EXPECT_EQ(observer.log().of("WaitForService"), std::vector<std::string>{"config"});
    EXPECT_TRUE(observer.log().of("NotifyReady").empty());
}

// The wait option keeps WaitForService from answering. Stopping during that wait ends run with
// Cancelled, and the config port is never bound.
TEST_F(ConfigMainTask, StopDuringTheWaitBindsNothing) {
    FakeObserver observer({.wait = true});
    auto done = start(observer.addr());
    ASSERT_TRUE(observer.log().wait_for("WaitForService"));
    rt_->stops()->stop();
    auto outcome = get_within(done);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
    EXPECT_TRUE(qel_api_rpc::check_bind(addrs_[qel_api_utils::kConfigAddr]).ok());
}

}  // namespace
