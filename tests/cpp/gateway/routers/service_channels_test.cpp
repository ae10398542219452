// The gateway's service connections: eager attempts with their warnings,
// then a channel that connects on first use.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "gateway/routers/service_channels.hpp"
#include "qel/vis.pb.h"
#include "support/fake_nav_vis.hpp"
#include "support/grpc_calls.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/run_coroutine.hpp"

namespace qel_api_gateway::routers {
namespace {

using qel_api_utils::runtime::Runtime;
using qel_test_support::free_port;
using qel_test_support::take_log_lines;

constexpr const char* kTarget = "qel_api_gateway::routers";

qel_api_utils::Result<std::string> get_blobs(Runtime& rt, const qel_api_rpc::Channel& channel) {
    return qel_test_support::run(
        rt, qel_api_rpc::unary_call_bytes(channel, "/qel.vis.VisionManager/GetBlobs", "", rt.stops()));
}

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        qel_test_support::RecordingSink::installed().clear();
    }
    // A hook a test set on the sink refers to this fixture: it goes first.
    void TearDown() override {
        qel_test_support::RecordingSink::installed().clear();
        rt_.reset();
    }
    std::unique_ptr<Runtime> rt_;
};

TEST_F(Connect, ServiceDownGivesAttemptWarningsThenALazyChannel) {
    const std::uint16_t port = free_port();
    const std::string addr = "[::1]:" + std::to_string(port);
    const struct {
        std::uint8_t attempts;
        std::vector<std::string> lines;
    } rows[] = {
        {3,
         {"Попытка 1/3 подключения к " + addr + ": transport error",
          "Попытка 2/3 подключения к " + addr + ": transport error",
          "Попытка 3/3 подключения к " + addr + ": transport error",
          "Не удалось подключиться к " + addr + ", используем lazy-соединение"}},
        {0, {"Не удалось подключиться к " + addr + ", используем lazy-соединение"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.attempts));
        auto channel = qel_test_support::run(*rt_, connect_with_retry({port}, row.attempts, rt_->stops()));
        ASSERT_TRUE(channel.ok()) << channel.error().text;
        EXPECT_EQ(take_log_lines(kTarget), row.lines);

        // The service comes up later: the same channel reaches it.
        auto vision = qel_test_support::FakeStandIn::vision(port);
        auto reply = get_blobs(*rt_, *channel);
        EXPECT_TRUE(reply.ok()) << reply.error().text;
    }
}

TEST_F(Connect, ServiceUpConnectsAtOnceWithoutAWord) {
    auto vision = qel_test_support::FakeStandIn::vision();
    auto channel = qel_test_support::run(*rt_, connect_with_retry(vision->addr(), 3, rt_->stops()));
    ASSERT_TRUE(channel.ok()) << channel.error().text;
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
    EXPECT_EQ(channel->raw()->GetState(false), GRPC_CHANNEL_READY);

    // Restarted service: once the channel has seen the old connection go,
    // the next call reconnects. (A call racing the close may still be sent on
    // the dying connection and fail, as a request in flight would.)
    const auto port = vision->port();
    vision.reset();
    ASSERT_TRUE(channel->raw()->WaitForStateChange(GRPC_CHANNEL_READY,
                                                   std::chrono::system_clock::now() + qel_test_support::kWaitBound));
    vision = qel_test_support::FakeStandIn::vision(port);
    auto reply = get_blobs(*rt_, *channel);
    EXPECT_TRUE(reply.ok()) << reply.error().text;
}

TEST_F(Connect, OnlyTheServiceThatIsDownIsRetriedAndTheOthersServe) {
    auto nav = qel_test_support::FakeStandIn::navigation();
    auto vision = qel_test_support::FakeStandIn::vision();
    qel_api_utils::Addrs addrs{};
    addrs[qel_api_utils::kMspAddr] = {free_port()};
    addrs[qel_api_utils::kNavAddr] = nav->addr();
    addrs[qel_api_utils::kVisAddr] = vision->addr();
    auto channels = qel_test_support::run(*rt_, connect_services(addrs, rt_->stops()));
    ASSERT_TRUE(channels.ok()) << channels.error().text;
    EXPECT_EQ(take_log_lines(kTarget).size(), 4u);  // the MSP service's attempts and fallback only
    EXPECT_TRUE(get_blobs(*rt_, channels->vis).ok());
}

TEST_F(Connect, StopEndsTheAttempts) {
    auto pending = qel_test_support::start(*rt_, connect_with_retry({free_port()}, 200, rt_->stops()));
    // Stopped once the first attempt has failed, during its pause.
    qel_test_support::RecordingSink::installed().on_line([&](const qel_test_support::LogLine&) { rt_->stops()->stop(); });
    auto channel = qel_test_support::get_within(pending);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().code, qel_api_utils::ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qel_api_gateway::routers
