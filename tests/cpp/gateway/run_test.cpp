// The gateway's main task through its start-up and serving, against the
// fake observer and the navigation and vision stand-ins on free loopback
// ports, with curl as the HTTP client.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cpp/gateway/http/http_test_support.hpp"
#include "gateway/run.hpp"
#include "support/fake_nav_vis.hpp"
#include "support/fake_observer.hpp"
#include "support/grpc_calls.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/run_coroutine.hpp"

namespace qel_api_gateway {
namespace {

using qel_api_utils::Error;
using qel_api_utils::ErrorCode;
using qel_api_utils::runtime::Runtime;
using qel_test_support::accepts_connections;
using qel_test_support::free_port;
using qel_test_support::FakeObserver;
using qel_test_support::FakeStandIn;

// Each test first calls arrange(), may then edit addrs_, and only then calls start(). start()
// copies addrs_ into the run task, so any edit made after start() is not seen by that run.
class GatewayMainTask : public ::testing::Test {
public:
    void arrange(qel_test_support::ObserverHolds holds = {}) {
        // The observer is re-created on each call, so each table row starts with a fresh call log
        // and its own holds.
        observer_.emplace(holds);
        // Any gRPC server accepts the MSP channel's connection; the MSP
        // routes are not what these tests look at.
        addrs_ = qel_api_utils::Addrs{{observer_->addr(), {0}, observer_->addr(), {gateway_port_}, nav_->addr(),
                                       vis_->addr()}};
    }

    void start() {
        // A new two-thread runtime is created for each start. Resetting rt_ drops the previous run
        // task together with whatever it had bound.
        auto rt = Runtime::create(2);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        // Clearing the recorded lines here means take_log_lines later returns only the lines of
        // this run.
        qel_test_support::RecordingSink::installed().clear();
        // run receives the runtime's stop source, so a stop() on rt_->stops() reaches the task.
        // done_ becomes ready once run returns.
        done_ = rt_->spawn(run(addrs_, rt_->stops()));
    }

    // Waits on done_ only for a bounded time, through get_within.
    qel_api_utils::Result<void> result() { return qel_test_support::get_within(done_); }

    void TearDown() override { rt_.reset(); }

    // The address is an IPv6 loopback literal in brackets, so every curl call below is given -g,
    // which turns off curl's URL globbing and lets the brackets through unchanged.
    std::string url(const std::string& path) const {
        return "http://[::1]:" + std::to_string(gateway_port_) + "/qel-api/gateway" + path;
    }

    std::unique_ptr<FakeStandIn> nav_ = FakeStandIn::navigation();
    std::unique_ptr<FakeStandIn> vis_ = FakeStandIn::vision();
    std::optional<FakeObserver> observer_;
    // One free port is picked per fixture and shared by every row of a test, so each row must
    // leave it unbound.
    std::uint16_t gateway_port_ = free_port();
    qel_api_utils::Addrs addrs_{};
    std::unique_ptr<Runtime> rt_;
    std::future<qel_api_utils::Result<void>> done_;
};

TEST_F(GatewayMainTask, ServesBothProtocolsOnceReady) {
    arrange();
    start();
    // NotifyReady is the last observer call of start-up, so waiting for it keeps the requests from
    // racing the listener.
    ASSERT_TRUE(observer_->log().wait_for("NotifyReady"));
    EXPECT_EQ(observer_->log().of("WaitForService"), std::vector<std::string>{"gateway"});
    EXPECT_EQ(observer_->log().of("NotifyReady"), std::vector<std::string>{"gateway"});
    EXPECT_EQ(qel_test_support::take_log_lines("qel_api_gateway"),
              std::vector<std::string>{"Gateway Service allowed to start by Observer"});

    // The expected vary value is the one the 200 GET must carry.
    const std::string vary = "origin, access-control-request-method, access-control-request-headers";
    const struct {
        const char* name;
        std::vector<std::string> args;
        unsigned status;
        std::string body;
        // Each expected field must be present with exactly this value; other fields in the answer
        // are ignored.
        std::vector<qel_api_gateway::http::Header> fields;  // expected among the answer's fields
    } rows[] = {
        {"HTTP/1.1 GET", {"-i", url("/vis/blobs")}, 200, R"({"blobs":[{"id":1,"pos_x":-12,"pos_y":7,"size":2.5}]})",
         {{"content-type", "application/json"}, {"vary", vary}}},
        {"HTTP/2 POST",
         {"-i", "--http2-prior-knowledge", "-H", "content-type: application/json", "-d", "[2.5]",
          url("/nav/cmd/takeoff")},
         200, R"({"status":"ok"})", {{"content-type", "application/json"}}},
        {"HTTP/2 refusal", {"-i", "--http2-prior-knowledge", "-d", "{}", url("/nav/cmd/land")}, 415,
         "Expected request with `Content-Type: application/json`", {{"content-type", "text/plain; charset=utf-8"}}},
        {"HTTP/1.1 preflight",
         {"-i", "-X", "OPTIONS", "-H", "origin: http://localhost:8080", url("/nav/cmd/takeoff")}, 200, "",
         {{"access-control-allow-origin", "http://localhost:8080"}, {"access-control-max-age", "3600"}}},
        {"HTTP/2 wrong method", {"-i", "--http2-prior-knowledge", url("/dxl/ping")}, 405, "", {{"allow", "POST"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"-g"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto run = qel_http_test::curl(args);
        // A zero exit only means curl got an answer; the HTTP status is checked on the next lines.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto reply = run.reply();
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        for (const auto& field : row.fields) {
            // header() returns null when the field is absent, and the check then fails and names
            // the field.
            const std::string* value = reply.header(field.name);
            EXPECT_TRUE(value && *value == field.value) << field.name;
        }
    }
    // Only the takeoff POST reaches navigation. The 415 refusal and the OPTIONS preflight are both
    // answered without forwarding anything.
    EXPECT_EQ(nav_->received().size(), 1u);

    // Ctrl+C: the task is dropped where it serves, with its listener.
    rt_.reset();
    // Dropping the runtime is enough to close the listener; no stop() is called first.
    EXPECT_FALSE(accepts_connections(gateway_port_));
}

TEST_F(GatewayMainTask, StartUpFailureEndsTheTaskWithItsTextAndLeavesNothingListening) {
    struct Row {
        const char* name;
        std::function<void(GatewayMainTask&)> arrange;
        std::string text;
        std::vector<std::string> waited;
        std::size_t ready_calls = 0;
        bool port_taken = false;
    };
    // waited holds the expected WaitForService arguments. It is empty when the observer cannot be
    // reached at all. ready_calls is 1 only when NotifyReady itself is the call that fails.
    const Row rows[] = {
        {"observer down",
         [](GatewayMainTask& t) { t.addrs_[qel_api_utils::kObserverAddr] = {free_port()}; },
         "не удалось подключиться к observer", {}},
        {"observer refuses the wait",
         [](GatewayMainTask& t) {
             t.observer_->log().fail("WaitForService", Error::deadline_exceeded("превышено время ожидания для запуска"));
         },
         "code: 'Deadline expired before operation could complete', message: \"превышено время ожидания для "
         "запуска\"",
         {"gateway"}},
        {"port taken", [](GatewayMainTask&) {}, "не удалось забиндить gateway", {"gateway"}, 0, true},
        {"ready refused",
         [](GatewayMainTask& t) {
             t.observer_->log().fail("NotifyReady",
                                     Error::failed_precondition("не удалось перевести сервис в статус запущенного"));
         },
         "code: 'The system is not in a state required for the operation's execution', message: \"не удалось "
         "перевести сервис в статус запущенного\"",
         {"gateway"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        arrange();
        row.arrange(*this);
        // This io_context exists only to own the acceptor that occupies the gateway's port.
        boost::asio::io_context io;
        std::optional<boost::asio::ip::tcp::acceptor> taken;
        if (row.port_taken) {
            // Binding the same IPv6 loopback port beforehand makes the gateway's own bind fail.
            taken.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::loopback(), gateway_port_));
        }
        start();
        const auto ended = result();
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().text, row.text);
        EXPECT_EQ(observer_->log().of("WaitForService"), row.waited);
        EXPECT_EQ(observer_->log().of("NotifyReady").size(), row.ready_calls);
        // The blocking acceptor is closed first, so that the listening check sees only what the
        // gateway may have left.
        taken.reset();
        // Nothing is left listening.
        EXPECT_FALSE(accepts_connections(gateway_port_));
        // The runtime is dropped before the next row, whose start() then creates a new one.
        rt_.reset();
    }
}

TEST_F(GatewayMainTask, StopWhileWaitingAtTheObserverEndsCancelledAndBindsNothing) {
    // The wait hold keeps WaitForService pending, so the task stays parked before it binds.
    arrange({.wait = true});
    start();
    ASSERT_TRUE(observer_->log().wait_for("WaitForService"));
    // Not bound before the observer lets the gateway start.
    EXPECT_FALSE(accepts_connections(gateway_port_));
    rt_->stops()->stop();
    const auto ended = result();
    ASSERT_FALSE(ended.ok());
    // Cancelled is what sets a stop apart from the start-up failures tested above.
    EXPECT_EQ(ended.error().code, ErrorCode::Cancelled);
    EXPECT_TRUE(observer_->log().of("NotifyReady").empty());
}

}  // namespace
}  // namespace qel_api_gateway
