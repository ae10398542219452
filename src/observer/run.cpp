#include "observer/run.hpp"

#include <boost/asio/this_coro.hpp>

#include "observer/detail/serve.hpp"
#include "observer/grpc_service.hpp"
#include "observer/routes.hpp"
#include "observer/state.hpp"
#include "rpc/server.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/step.hpp"

namespace qel_api_observer {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::runtime::MainTask;
using qel_api_utils::runtime::StopRegistry;

namespace {
constexpr const char* kTarget = "qel_api_observer";
}

MainTask detail::serve(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops,
                       std::chrono::steady_clock::duration wait_limit, std::shared_ptr<state::Observer> observer) {
    const qel_api_utils::SocketAddr addr = addrs[qel_api_utils::kObserverAddr];
    auto service = std::make_shared<ObserverServiceImpl>(std::move(observer), wait_limit);

    // Written before the bind, so it also precedes a bind failure.
    QEL_DEBUG(kTarget, "Observer gRPC server listening on {}", addr.to_string());
    // A taken port (say, a second observer) is reported with the system's
    // text, "Address already in use (os error 98)"; the runtime wrapper
    // writes it, the task adds no line of its own.
    QEL_CO_TRY(bound, qel_api_rpc::check_bind(addr));
    QEL_CO_TRY(server, qel_api_rpc::GrpcServer::start(addr, observer_routes(service),
                                                      co_await asio::this_coro::executor, stops));

    // A stop ends the run quietly: calls in flight, waits included, were
    // cancelled by the server's shutdown.
    QEL_CO_TRY(served, co_await qel_api_utils::runtime::step(stops, (*server)->wait()));
    QEL_DEBUG(kTarget, "Observer gRPC server stopped gracefully");
    co_return qel_api_utils::ok_result();
}

MainTask run(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops) {
    return detail::serve(addrs, std::move(stops), kWaitForServiceLimit, std::make_shared<state::Observer>());
}

}  // namespace qel_api_observer
