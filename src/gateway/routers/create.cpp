/*
 * create() awaits connect_services and passes the channels to make_gateway_app. That wraps a route
 * callback in make_app; the callback picks each route's channel by its service and forwards it to
 * handle_route with the shared stops.
 */
#include "gateway/routers/create.hpp"

#include "gateway/handler.hpp"
#include "gateway/routers/router.hpp"

namespace qel_api_gateway::routers {

namespace asio = boost::asio;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistry;

namespace {

// Msp and Dxl share the msp channel; Vis, and any value outside the listed cases, falls through to
// vis.
const qel_api_rpc::Channel& channel_of(const ServiceChannels& channels, Service service) {
    switch (service) {
        case Service::Msp:
        case Service::Dxl: return channels.msp;
        case Service::Nav: return channels.nav;
        case Service::Vis: break;
    }
    return channels.vis;
}

}  // namespace

http::Handler make_gateway_app(ServiceChannels channels, std::shared_ptr<StopRegistry> stops) {
    return make_app([channels = std::move(channels), stops = std::move(stops)](
                        const Route& route, http::Request request, std::shared_ptr<http::BodySource> body) {
        return handle_route(route, channel_of(channels, route.service), stops, std::move(request), std::move(body));
    });
}

asio::awaitable<Result<http::Handler>> create(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops) {
    QEL_CO_TRY(channels, co_await connect_services(addrs, stops));
    co_return make_gateway_app(std::move(*channels), std::move(stops));
}

}  // namespace qel_api_gateway::routers
