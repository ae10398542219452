#include "gateway/run.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/http/server.hpp"
#include "gateway/routers/create.hpp"
#include "gateway/routers/service_channels.hpp"
#include "proto/status_text.hpp"
#include "rpc/client.hpp"
#include "rpc/observer_client.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/step.hpp"

namespace qel_api_gateway {

namespace asio = boost::asio;
using qel_api_proto::status_error;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::Error;
using qel_api_utils::runtime::step;
using qel_api_utils::runtime::StopRegistry;

namespace {

constexpr const char* kTarget = "qel_api_gateway";
constexpr const char* kServiceName = "gateway";

}  // namespace

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops) {
    // Connected once, no retry; kept open while the gateway serves.
    QEL_CO_TRY(channel, co_await step(stops,
                                      qel_api_rpc::Channel::connect(addrs[qel_api_utils::kObserverAddr], stops,
                                                                    routers::kGatewayChannel),
                                      [](Error) { return Error::unavailable("не удалось подключиться к observer"); }));
    const ObserverServiceClient observer(std::move(*channel), stops);

    // The reply's `ready` is not read: any answer lets the gateway start.
    QEL_CO_TRY(allowed, co_await step(stops, observer.wait_for_service(kServiceName), status_error));
    QEL_DEBUG(kTarget, "Gateway Service allowed to start by Observer");

    QEL_CO_TRY(app, co_await step(stops, routers::create(addrs, stops)));

    // Bound only now: no request reaches the gateway before its services
    // are settled, and a client that connects once the observer reports the
    // gateway running waits in the backlog until serving starts.
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::loopback(), addrs[qel_api_utils::kGatewayAddr].port);
    auto listener = http::listen(co_await asio::this_coro::executor, endpoint);
    // The display text is the context alone; the system's text is not shown.
    if (!listener.ok()) co_return Error{listener.error().code, "не удалось забиндить gateway"};

    // A failure closes the listener on the way out.
    QEL_CO_TRY(notified, co_await step(stops, observer.notify_ready(kServiceName), status_error));

    co_return co_await step(stops, http::serve(std::move(*listener), std::move(*app)));
}

}  // namespace qel_api_gateway
