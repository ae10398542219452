#pragma once
// A stand-in readiness observer on a free loopback port: records every
// request by rpc and lets a test wait for one. WaitForService answers ready
// at once and NotifyReady empty, or, when held, never (until the call is
// abandoned), or a status the test set for that rpc.

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "call_log.hpp"
#include "proto/grpc/server.hpp"
#include "qel/observer.pb.h"
#include "support/served_routes.hpp"
#include "utils/addrs.hpp"

namespace qel_test_support {

// Never answers: returns once the call is abandoned.
inline boost::asio::awaitable<void> hold_until_abandoned(qel_api_proto::grpc::CallStops call) {
    auto timer =
        std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    auto wake = call->on_stop([timer] { timer->cancel(); });
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

inline boost::asio::awaitable<qel_api_utils::Result<qel::observer::ReadyResponse>> fake_wait(
    std::shared_ptr<CallLog> log, bool hold, qel::observer::ServiceRequest request,
    qel_api_proto::grpc::CallStops call) {
    log->add("WaitForService", request.service_name());
    if (hold) {
        co_await hold_until_abandoned(std::move(call));
        co_return qel_api_utils::Error::cancelled("abandoned");
    }
    if (auto failure = log->failure("WaitForService")) co_return *failure;
    qel::observer::ReadyResponse reply;
    reply.set_ready(true);
    co_return reply;
}

inline boost::asio::awaitable<qel_api_utils::Result<google::protobuf::Empty>> fake_record(
    std::shared_ptr<CallLog> log, bool hold, std::string rpc, std::string name,
    qel_api_proto::grpc::CallStops call) {
    log->add(rpc, name);
    if (hold) {
        co_await hold_until_abandoned(std::move(call));
        co_return qel_api_utils::Error::cancelled("abandoned");
    }
    if (auto failure = log->failure(rpc)) co_return *failure;
    co_return google::protobuf::Empty();
}

// Which calls the fake leaves unanswered.
struct ObserverHolds {
    bool wait = false;
    bool ready = false;
};

inline std::vector<qel_api_proto::grpc::UnaryRoute> fake_observer_routes(std::shared_ptr<CallLog> log,
                                                                          ObserverHolds holds) {
    using namespace qel_api_proto::grpc;
    return {
        unary_route<qel::observer::ServiceRequest, qel::observer::ReadyResponse>(
            "/qel.observer.ObserverService/WaitForService",
            [log, holds](qel::observer::ServiceRequest r, CallStops call) {
                return fake_wait(log, holds.wait, std::move(r), std::move(call));
            }),
        unary_route<qel::observer::NotifyRequest, google::protobuf::Empty>(
            "/qel.observer.ObserverService/NotifyReady",
            [log, holds](qel::observer::NotifyRequest r, CallStops call) {
                return fake_record(log, holds.ready, "NotifyReady", r.service_name(), std::move(call));
            }),
        unary_route<qel::observer::SelectRequest, google::protobuf::Empty>(
            "/qel.observer.ObserverService/NotifyDroneSelected",
            [log](qel::observer::SelectRequest r, CallStops call) {
                return fake_record(log, false, "NotifyDroneSelected", r.board(), std::move(call));
            }),
    };
}

class FakeObserver {
public:
    explicit FakeObserver(ObserverHolds holds = {}) : served_(fake_observer_routes(log_, holds)) {}

    qel_api_utils::SocketAddr addr() const { return served_.addr(); }
    CallLog& log() { return *log_; }

private:
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    ServedRoutes served_;
};

}  // namespace qel_test_support
