#pragma once
// The gateway's whole HTTP application: the service channels (opened side by
// side, see service_channels.hpp) and the route table served by the one generic
// handler inside the router and its cross-origin layer (router.hpp).

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "gateway/http/message.hpp"
#include "gateway/routers/service_channels.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway::routers {

// The application over ready-made channels; calls are cancelled when
// `stops` stops.
http::Handler make_gateway_app(ServiceChannels channels, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

// Opens the channels to entries 2, 4 and 5 of `addrs` and builds the
// application. An unreachable service is not a failure (its channel connects
// on first use); fails only with Cancelled, when the run stops.
boost::asio::awaitable<qel_api_utils::Result<http::Handler>> create(
    qel_api_utils::Addrs addrs, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_gateway::routers
