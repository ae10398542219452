#include "config/run.hpp"

#include <boost/asio/this_coro.hpp>

#include "config/grpc_service.hpp"
#include "config/routes.hpp"
#include "proto/status_text.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/server.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/step.hpp"

namespace qel_api_config {

namespace {

using qel_api_proto::status_error;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::step;

constexpr const char* kTarget = "qel_api_config";

}  // namespace

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs,
                                     std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops) {
    using qel_api_rpc::ObserverServiceClient;
    const qel_api_utils::SocketAddr listen_addr = addrs[qel_api_utils::kConfigAddr];

    QEL_CO_TRY(observer,
               co_await step(stops, ObserverServiceClient::connect(addrs[qel_api_utils::kObserverAddr], stops)));

    // "config" depends on nothing, so the answer comes at once; its `ready`
    // flag is not looked at.
    QEL_CO_TRY(allowed, co_await step(stops, observer->wait_for_service("config"), status_error));

    // Written only if an earlier set-up in this process installed a logger:
    // this service installs its own in the next step.
    QEL_DEBUG(kTarget, "Config service starting");
    auto impl = grpc_service::ConfigServiceImpl::create(*observer);

    // The system's own text for a port that cannot be bound ("Address
    // already in use (os error 98)"); the observer is not told.
    QEL_CO_TRY(bound, qel_api_rpc::check_bind(listen_addr));
    QEL_CO_TRY(server, qel_api_rpc::GrpcServer::start(listen_addr, config_routes(impl),
                                                      co_await boost::asio::this_coro::executor, stops));
    QEL_DEBUG(kTarget, "Config gRPC server listening on {}", listen_addr.to_string());

    // Calls are served from here on, before the observer hears of it.
    QEL_CO_TRY(notified, co_await step(stops, observer->notify_ready("config"), status_error));
    QEL_DEBUG(kTarget, "Config service ready, notified Observer");

    QEL_CO_TRY(served, co_await step(stops, (*server)->wait()));
    QEL_INFO(kTarget, "Конфиг сервис остановлен");
    co_return qel_api_utils::ok_result();
}

}  // namespace qel_api_config
