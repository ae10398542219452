// The MSP service's main task through its start-up and ending, against
// stand-in observer and configuration services and the fake flight
// controller, all on free loopback ports.

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "msp/run.hpp"
#include "proto/grpc/client.hpp"
#include "qel/msp.pb.h"
#include "support/fake_daemon.hpp"
#include "support/fake_fc.hpp"
#include "support/fake_observer.hpp"
#include "support/fake_peers.hpp"
#include "support/ports.hpp"
#include "support/run_coroutine.hpp"
#include "support/served_routes.hpp"

namespace qel_api_msp {
namespace {

using qel_api_utils::ErrorCode;
using qel_api_utils::runtime::Runtime;
using qel_test_support::PeerLog;
using qel_test_support::free_port;
using qel_test_support::get_within;
using qel_test_support::Listener;

class MspMainTask : public ::testing::Test {
public:
    void SetUp() override {
        observer_.emplace(log_);
        config_.emplace(qel_test_support::config_routes(log_));

        qel::config::MspConfig msp;
        msp.set_transport("tcp");
        msp.set_ip("127.0.0.1");
        msp.set_port(fc_port_);
        msp.mutable_grpc()->set_port(1);  // never read: the table's address is used
        log_->set_msp_config(msp);

        addrs_ = qel_api_utils::Addrs{{observer_->addr(), config_->addr(), {free_port()}, {0}, {0}, {0}}};
        auto rt = Runtime::create(3);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
    }

    void TearDown() override {
        rt_.reset();
        config_.reset();
        observer_.reset();
    }

    std::future<qel_api_utils::Result<void>> start() { return rt_->spawn(run(addrs_, rt_->stops())); }

    qel_api_utils::Result<void> run_to_end() {
        auto done = start();
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the main task did not end";
            rt_->stops()->stop();
        }
        return get_within(done);
    }

    std::shared_ptr<PeerLog> log_ = std::make_shared<PeerLog>();
    qel_test_support::FakeFc fc_;
    const std::uint16_t fc_port_ = fc_.listen_tcp();
    std::optional<qel_test_support::FakeObserver> observer_;
    std::optional<qel_test_support::ServedRoutes> config_;
    qel_api_utils::Addrs addrs_{};
    std::unique_ptr<Runtime> rt_;
};

TEST_F(MspMainTask, StartsServesAndStopsQuietly) {
    // Only the exact word "serial" opens the serial link; the other link's
    // settings point nowhere, so the wrong choice cannot reach the fake.
    struct Row {
        const char* transport;
        bool serial;
    };
    for (const Row row : {Row{"Serial", false}, Row{"serial", true}}) {
        SCOPED_TRACE(row.transport);
        TearDown();
        log_ = std::make_shared<PeerLog>();
        SetUp();
        auto msp = log_->msp_config();
        msp.set_transport(row.transport);
        if (row.serial) {
            msp.set_serial_port(fc_.open_pty(false));
            msp.set_baudrate(115200);
            msp.set_port(free_port());
        } else {
            msp.set_serial_port("/nonexistent/tty");
        }
        log_->set_msp_config(msp);
        auto done = start();
        ASSERT_TRUE(log_->wait_for("NotifyReady"));
        EXPECT_EQ(log_->of("WaitForService"), std::vector<std::string>{"msp"});
        EXPECT_EQ(log_->of("SelectConfigByDrone"), std::vector<std::string>{"TN68"});
        EXPECT_EQ(log_->of("NotifyReady"), std::vector<std::string>{"msp"});
        EXPECT_TRUE(log_->of("NotifyFailed").empty());

        // Serving on the table's entry 2 once ready was reported.
        auto client_rt = Runtime::create(1);
        auto reply = qel_test_support::run(**client_rt, qel_api_proto::grpc::unary_call<qel::msp::Attitude>(
                                                            qel_api_proto::grpc::Channel::lazy(addrs_[2]),
                                                            "/qel.msp.MspService/GetAttitude",
                                                            qel::msp::GetDataRequest{}));
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        EXPECT_EQ(reply->yaw(), 180);

        rt_->stops()->stop();
        auto result = get_within(done);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    }
}

TEST_F(MspMainTask, StartUpFailures) {
    struct Row {
        const char* name;
        void (*arrange)(MspMainTask&);
        std::string error;
        std::vector<std::string> selected;
        std::size_t failed;  // NotifyFailed calls
    };
    const Row rows[] = {
        {"observer refuses the wait",
         [](MspMainTask& t) {
             t.log_->fail("WaitForService",
                          qel_api_utils::Error::deadline_exceeded("превышено время ожидания для запуска"));
         },
         "code: 'Deadline expired before operation could complete', message: \"превышено время ожидания для запуска\"",
         {}, 0},
        {"board info too short", [](MspMainTask& t) { t.fc_.set_reply(4, std::vector<std::uint8_t>(17, 0)); },
         "code: 'Internal error', message: \"Invalid board info data length\"", {}, 0},
        {"selection refused",
         [](MspMainTask& t) { t.log_->fail("SelectConfigByDrone", qel_api_utils::Error::internal("Failed to notify observer: x")); },
         "code: 'Internal error', message: \"Failed to notify observer: x\"", {"TN68"}, 0},
        {"ready refused",
         [](MspMainTask& t) {
             t.log_->fail("NotifyReady", qel_api_utils::Error::failed_precondition(
                                             "не удалось перевести сервис в статус запущенного"));
         },
         "code: 'The system is not in a state required for the operation's execution', message: \"не удалось "
         "перевести сервис в статус запущенного\"",
         {"TN68"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        log_ = std::make_shared<PeerLog>();
        fc_.set_reply(4, {'T', 'N', '6', '8', 1, 0, 0, 0, 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'});
        SetUp();
        row.arrange(*this);
        auto result = run_to_end();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, row.error);
        EXPECT_EQ(log_->of("SelectConfigByDrone"), row.selected);
        EXPECT_EQ(log_->of("NotifyFailed").size(), row.failed);
    }
}

TEST_F(MspMainTask, DaemonThatCannotStartIsReportedOnce) {
    auto msp = log_->msp_config();
    const auto port = free_port();
    msp.set_port(port);
    log_->set_msp_config(msp);
    log_->fail("NotifyFailed", qel_api_utils::Error::internal("observer trouble"));  // does not change the error
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    // The transmitter's own text, naming the address it could not reach.
    EXPECT_NE(result.error().text.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << result.error().text;
    EXPECT_EQ(log_->of("NotifyFailed"), std::vector<std::string>{"msp"});
    EXPECT_TRUE(log_->of("NotifyReady").empty());
}

TEST_F(MspMainTask, TakenPortEndsTheServiceBeforeItStarts) {
    Listener taken;  // a second MSP service, say, where one already serves
    addrs_[2] = {taken.port()};
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Address already in use (os error 98)");
    // The observer hears nothing (the service serving there stays ready),
    // and the flight controller is not touched.
    EXPECT_TRUE(log_->of("WaitForService").empty());
    EXPECT_TRUE(log_->of("NotifyFailed").empty());
    EXPECT_TRUE(log_->of("GetMSPConfig").empty());
    EXPECT_EQ(fc_.connections_accepted(), 0u);
}

TEST_F(MspMainTask, NoObserverIsATransportError) {
    addrs_[0] = {free_port()};
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "transport error");
    EXPECT_TRUE(log_->of("GetMSPConfig").empty());
}

TEST_F(MspMainTask, StopDuringStartUpEndsQuietly) {
    fc_.set_fault(4, qel_test_support::Fault{qel_test_support::FaultKind::NoReply});
    auto done = start();
    ASSERT_TRUE(fc_.wait_for_frames(1));
    rt_->stops()->stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = get_within(done);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    EXPECT_TRUE(log_->of("NotifyReady").empty());
}

}  // namespace
}  // namespace qel_api_msp
