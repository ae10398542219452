#pragma once
// Stand-ins for the readiness observer and the configuration service on
// free loopback ports, as the MSP main task sees them: they record every
// request and answer from what the test set (a status, or the default
// success).

#include <utility>

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/grpc/server.hpp"
#include "qel/config.pb.h"
#include "qel/observer.pb.h"
#include "support/call_log.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_test_support {

// The calls and statuses of the stand-ins, and the MSP settings the
// configuration service hands out.
class PeerLog : public CallLog {
public:
    void set_msp_config(qel::config::MspConfig config) {
        std::lock_guard lock(mutex_);
        msp_config_ = std::move(config);
    }
    qel::config::MspConfig msp_config() {
        std::lock_guard lock(mutex_);
        return msp_config_;
    }

private:
    qel::config::MspConfig msp_config_;
};

template <class Rep>
boost::asio::awaitable<qel_api_utils::Result<Rep>> answer(std::shared_ptr<PeerLog> log, std::string rpc,
                                                         std::string arg, Rep reply) {
    log->add(rpc, arg);
    if (auto failure = log->failure(rpc)) co_return *failure;
    co_return reply;
}

inline std::vector<qel_api_proto::grpc::UnaryRoute> observer_routes(std::shared_ptr<PeerLog> log) {
    using namespace qel::observer;
    using google::protobuf::Empty;
    using qel_api_proto::grpc::unary_route;
    ReadyResponse ready;
    ready.set_ready(true);
    const std::string p = "/qel.observer.ObserverService/";
    return {
        unary_route<ServiceRequest, ReadyResponse>(p + "WaitForService", [log, ready](ServiceRequest r) {
            return answer(log, "WaitForService", r.service_name(), ready);
        }),
        unary_route<NotifyRequest, Empty>(p + "NotifyReady", [log](NotifyRequest r) {
            return answer(log, "NotifyReady", r.service_name(), Empty{});
        }),
        unary_route<FailedRequest, Empty>(p + "NotifyFailed", [log](FailedRequest r) {
            return answer(log, "NotifyFailed", r.service_name(), Empty{});
        }),
    };
}

inline std::vector<qel_api_proto::grpc::UnaryRoute> config_routes(std::shared_ptr<PeerLog> log) {
    using namespace qel::config;
    using google::protobuf::Empty;
    using qel_api_proto::grpc::unary_route;
    const std::string p = "/qel.config.ConfigService/";
    return {
        unary_route<GetConfigRequest, MspConfig>(p + "GetMSPConfig", [log](GetConfigRequest) {
            return answer(log, "GetMSPConfig", "", log->msp_config());
        }),
        unary_route<SelectedDroneRequest, Empty>(p + "SelectConfigByDrone", [log](SelectedDroneRequest r) {
            return answer(log, "SelectConfigByDrone", r.name(), Empty{});
        }),
    };
}

}  // namespace qel_test_support
