#pragma once
// A stand-in readiness observer on a free loopback port, serving all four
// rpcs: records every request by rpc and lets a test wait for one.
// WaitForService answers ready at once and the notifications empty, or,
// for the calls held with ObserverHolds, never (until the call is
// abandoned), or a status the test set for that rpc.

#include <memory>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "qel/observer.pb.h"
#include "rpc/server.hpp"
#include "support/call_log.hpp"
#include "support/served_routes.hpp"
#include "utils/addrs.hpp"

namespace qel_test_support {

// Which calls the fake leaves unanswered.
struct ObserverHolds {
    bool wait = false;
    bool ready = false;
};

inline std::vector<qel_api_rpc::UnaryRoute> fake_observer_routes(std::shared_ptr<CallLog> log,
                                                                          ObserverHolds holds) {
    using namespace qel::observer;
    using google::protobuf::Empty;
    using qel_api_rpc::unary_route;
    using qel_api_utils::runtime::CallStops;
    ReadyResponse ready;
    ready.set_ready(true);
    return {
        unary_route<ServiceRequest, ReadyResponse>(
            "/qel.observer.ObserverService/WaitForService", [log, holds, ready](ServiceRequest r, CallStops call) {
                return answer(log, "WaitForService", r.service_name(), ready, holds.wait ? call : nullptr);
            }),
        unary_route<NotifyRequest, Empty>(
            "/qel.observer.ObserverService/NotifyReady", [log, holds](NotifyRequest r, CallStops call) {
                return answer(log, "NotifyReady", r.service_name(), Empty(), holds.ready ? call : nullptr);
            }),
        unary_route<FailedRequest, Empty>(
            "/qel.observer.ObserverService/NotifyFailed",
            [log](FailedRequest r) { return answer(log, "NotifyFailed", r.service_name(), Empty()); }),
        unary_route<SelectRequest, Empty>(
            "/qel.observer.ObserverService/NotifyDroneSelected",
            [log](SelectRequest r) { return answer(log, "NotifyDroneSelected", r.board(), Empty()); }),
    };
}

class FakeObserver {
public:
    explicit FakeObserver(ObserverHolds holds = {}) : FakeObserver(std::make_shared<CallLog>(), holds) {}
    // Records into `log`, which the test may share with other stand-ins.
    explicit FakeObserver(std::shared_ptr<CallLog> log, ObserverHolds holds = {})
        : log_(log), served_(fake_observer_routes(std::move(log), holds)) {}

    qel_api_utils::SocketAddr addr() const { return served_.addr(); }
    CallLog& log() { return *log_; }

private:
    std::shared_ptr<CallLog> log_;
    ServedRoutes served_;
};

}  // namespace qel_test_support
