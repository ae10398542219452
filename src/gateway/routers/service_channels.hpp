#pragma once
// The gateway's gRPC channels. Every one of them (the observer's too) keeps
// its connection alive with HTTP/2 pings (kGatewayChannel); a channel whose
// connection is lost connects again on the next call.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "rpc/client.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway::routers {

inline constexpr qel_api_rpc::ChannelOptions kGatewayChannel{.keepalive = true};

// Up to `attempts` eager connections, each failure logged (warn, target
// qel_api_gateway::routers) and followed by a 500 ms pause, the last one
// too; then a warning and a channel that connects on first use. Fails only
// with Cancelled, when `stops` (the run's registry, never null) stops.
boost::asio::awaitable<qel_api_utils::Result<qel_api_rpc::Channel>> connect_with_retry(
    qel_api_utils::SocketAddr addr, std::uint8_t attempts,
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

// The channels of the services the routes forward to.
struct ServiceChannels {
    qel_api_rpc::Channel msp;  // the MSP and DXL service
    qel_api_rpc::Channel nav;
    qel_api_rpc::Channel vis;
};

// connect_with_retry for entries 2, 4 and 5 of `addrs`, three attempts
// each, side by side.
boost::asio::awaitable<qel_api_utils::Result<ServiceChannels>> connect_services(
    qel_api_utils::Addrs addrs, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_gateway::routers
