#pragma once
// The gateway's main task serving HTTP on a free port of [::1], over its real
// peers (gateway_peers.hpp) and the fake observer, for tests that reach the
// routes end to end with curl over HTTP/1.1 or cleartext HTTP/2.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cpp/gateway/gateway_peers.hpp"
#include "cpp/gateway/http/http_test_support.hpp"
#include "gateway/run.hpp"
#include "support/fake_observer.hpp"
#include "support/grpc_calls.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"

namespace qel_gateway_test {

enum class Protocol { Http1, Http2 };

inline const char* name_of(Protocol protocol) { return protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2"; }

// One request: a body is sent with content-type application/json unless
// `content_type` says otherwise.
struct Call {
    std::string method;
    std::string path;  // under /qel-api/gateway
    std::optional<std::string> body;
    std::string content_type = "application/json";
};

inline Call post(std::string path, std::string body) { return {"POST", std::move(path), std::move(body)}; }
inline Call get(std::string path) { return {"GET", std::move(path), std::nullopt}; }

// What a route answers: 200 with JSON, 500 empty, or a refusal as plain text.
struct Answer {
    unsigned status = 200;
    std::string body;
};

class ServedGateway : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = qel_api_utils::runtime::Runtime::create(2);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        qel_test_support::RecordingSink::installed().clear();
        const qel_api_utils::Addrs addrs{{observer_.addr(), {0}, peers_.msp_addr(), {port_}, peers_.nav->addr(),
                                          peers_.vis->addr()}};
        done_ = rt_->spawn(qel_api_gateway::run(addrs, rt_->stops()));
        // Reported ready once listening.
        ASSERT_TRUE(observer_.log().wait_for("NotifyReady"));
        qel_test_support::RecordingSink::installed().clear();
    }

    void TearDown() override { rt_.reset(); }

    qel_http_test::HttpReply send(Protocol protocol, const Call& call) const {
        // A gateway that never answers fails the test instead of hanging it.
        std::vector<std::string> args{"-g", "-i", "--max-time", "60"};
        if (protocol == Protocol::Http2) args.push_back("--http2-prior-knowledge");
        if (call.method == "HEAD") {
            args.push_back("-I");
        } else if (call.method != "GET" || call.body) {
            args.insert(args.end(), {"-X", call.method});
        }
        if (call.body) {
            if (!call.content_type.empty()) args.insert(args.end(), {"-H", "content-type: " + call.content_type});
            args.insert(args.end(), {"--data-binary", *call.body});
        }
        args.push_back(fmt::format("http://[::1]:{}/qel-api/gateway{}", port_, call.path));
        const auto run = qel_http_test::curl(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.reply();
    }

    // Sends `call` and checks the answer: its status, its body byte for
    // byte, and the content type that goes with the status.
    void expect_answer(Protocol protocol, const Call& call, const Answer& expected) const {
        const auto reply = send(protocol, call);
        EXPECT_EQ(reply.status, expected.status);
        EXPECT_EQ(reply.body, expected.body);
        const std::string* type = reply.header("content-type");
        if (expected.status == 200) {
            EXPECT_TRUE(type && *type == "application/json");
        } else if (expected.status >= 400 && expected.status < 500 && !expected.body.empty()) {
            EXPECT_TRUE(type && *type == "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(type, nullptr);
        }
    }

    GatewayPeers peers_;
    qel_test_support::FakeObserver observer_;
    std::uint16_t port_ = qel_test_support::free_port();
    std::unique_ptr<qel_api_utils::runtime::Runtime> rt_;
    std::future<qel_api_utils::Result<void>> done_;
};

inline constexpr const char* kMspTarget = "qel_api_gateway::routers::msp_routers";
inline constexpr const char* kNavTarget = "qel_api_gateway::routers::nav_routers";
inline constexpr const char* kVisTarget = "qel_api_gateway::routers::vision_routers";

inline const std::string kParse = "Failed to parse the request body as JSON: ";
inline const std::string kFit = "Failed to deserialize the JSON body into the target type: ";

}  // namespace qel_gateway_test
