#pragma once
// The gateway's real peers on free loopback ports, for tests that drive its
// routes end to end: the MSP and DXL service (daemon and gRPC server) over
// the fake flight controller with its Dynamixel bus, and the navigation and
// vision stand-ins. They run on a runtime of their own, apart from the
// gateway's. Built whole or throws.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/routers/service_channels.hpp"
#include "msp/daemon.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "support/fake_fc.hpp"
#include "support/fake_nav_vis.hpp"
#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_gateway_test {

class GatewayPeers {
public:
    GatewayPeers() {
        auto runtime = qel_api_utils::runtime::Runtime::create(3);
        if (!runtime.ok()) throw std::runtime_error(runtime.error().text);
        runtime_ = std::move(*runtime);
        auto daemon = qel_api_msp::MspDaemonHandle::create(
            qel_api_msp::TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp())));
        if (!daemon.ok()) throw std::runtime_error(daemon.error().text);
        daemon_.emplace(std::move(*daemon));
        auto msp = qel_api_msp::grpc_service::serve_msp_grpc(
            {0}, qel_api_msp::grpc_service::MspServiceImpl::create(daemon_->get_command_sender()),
            runtime_->executor(), runtime_->stops());
        if (!msp.ok()) throw std::runtime_error(msp.error().text);
        msp_ = std::move(*msp);
    }

    ~GatewayPeers() {
        runtime_->shutdown();
        msp_.reset();
    }

    GatewayPeers(const GatewayPeers&) = delete;
    GatewayPeers& operator=(const GatewayPeers&) = delete;

    qel_api_utils::SocketAddr msp_addr() const { return {msp_->port()}; }

    // Lazy channels to the three services, as the gateway opens them.
    qel_api_gateway::routers::ServiceChannels channels() const {
        using qel_api_rpc::Channel;
        using qel_api_gateway::routers::kGatewayChannel;
        return {Channel::lazy(msp_addr(), kGatewayChannel), Channel::lazy(nav->addr(), kGatewayChannel),
                Channel::lazy(vis->addr(), kGatewayChannel)};
    }

    qel_test_support::FakeFc fc;
    std::unique_ptr<qel_test_support::FakeStandIn> nav = qel_test_support::FakeStandIn::navigation();
    std::unique_ptr<qel_test_support::FakeStandIn> vis = qel_test_support::FakeStandIn::vision();

private:
    std::unique_ptr<qel_api_utils::runtime::Runtime> runtime_;
    std::optional<qel_api_msp::MspDaemonHandle> daemon_;
    std::unique_ptr<qel_api_rpc::GrpcServer> msp_;
};

}  // namespace qel_gateway_test
