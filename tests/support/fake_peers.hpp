#pragma once
// A stand-in configuration service, as the MSP main task sees it: it
// records every request into a PeerLog and answers from what the test set
// (a status, or the default success). The observer beside it is a
// FakeObserver (fake_observer.hpp) recording into the same log.

#include <utility>

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "qel/config.pb.h"
#include "rpc/server.hpp"
#include "support/call_log.hpp"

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

// The two rpcs of qel.config.ConfigService the MSP main task calls.
inline std::vector<qel_api_rpc::UnaryRoute> config_routes(std::shared_ptr<PeerLog> log) {
    using namespace qel::config;
    using google::protobuf::Empty;
    using qel_api_rpc::unary_route;
    return {
        unary_route<GetConfigRequest, MspConfig>(
            "/qel.config.ConfigService/GetMSPConfig",
            [log](GetConfigRequest) { return answer(log, "GetMSPConfig", "", log->msp_config()); }),
        unary_route<SelectedDroneRequest, Empty>(
            "/qel.config.ConfigService/SelectConfigByDrone",
            [log](SelectedDroneRequest r) { return answer(log, "SelectConfigByDrone", r.name(), Empty()); }),
    };
}

}  // namespace qel_test_support
