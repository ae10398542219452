#include "gateway/run.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/http/server.hpp"
#include "gateway/routers/connect.hpp"
#include "gateway/routers/create.hpp"
#include "proto/grpc/client.hpp"
#include "proto/grpc/observer_client.hpp"
#include "proto/status_text.hpp"
#include "utils/log/log.hpp"

namespace qel_api_gateway {

namespace asio = boost::asio;
using qel_api_proto::status_error;
using qel_api_proto::observer_client::ObserverServiceClient;
using qel_api_utils::Error;
using qel_api_utils::runtime::stopped_error;
using qel_api_utils::runtime::StopRegistry;

namespace {

constexpr const char* kTarget = "qel_api_gateway";
constexpr const char* kServiceName = "gateway";

}  // namespace

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops) {
    // Connected once, no retry; kept open while the gateway serves.
    auto channel = co_await qel_api_proto::grpc::Channel::connect(addrs[qel_api_utils::kObserverAddr], stops,
                                                                  routers::kGatewayChannel);
    if (stops->stopped()) co_return stopped_error();
    if (!channel.ok()) co_return Error::unavailable("не удалось подключиться к observer");
    const ObserverServiceClient observer(std::move(*channel), stops);

    // The reply's `ready` is not read: any answer lets the gateway start.
    auto allowed = co_await observer.wait_for_service(kServiceName);
    if (stops->stopped()) co_return stopped_error();
    if (!allowed.ok()) co_return status_error(allowed.error());
    QEL_DEBUG(kTarget, "Gateway Service allowed to start by Observer");

    auto app = co_await routers::create(addrs, stops);
    if (stops->stopped()) co_return stopped_error();
    if (!app.ok()) co_return std::move(app).error();

    // Bound only now: no request reaches the gateway before its services
    // are settled, and a client that connects once the observer reports the
    // gateway running waits in the backlog until serving starts.
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::loopback(), addrs[qel_api_utils::kGatewayAddr].port);
    auto listener = http::listen(co_await asio::this_coro::executor, endpoint);
    // The display text is the context alone; the system's text is not shown.
    if (!listener.ok()) co_return Error{listener.error().code, "не удалось забиндить gateway"};

    auto notified = co_await observer.notify_ready(kServiceName);
    if (stops->stopped()) co_return stopped_error();
    if (!notified.ok()) co_return status_error(notified.error());  // the listener closes here

    auto served = co_await http::serve(std::move(*listener), std::move(*app));
    if (stops->stopped()) co_return stopped_error();
    co_return served;
}

}  // namespace qel_api_gateway
