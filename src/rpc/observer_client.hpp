#pragma once
// The services' client of the readiness observer (qel.observer.ObserverService).
// Every operation is one unary call with the steps of client.hpp: wait for a
// ready channel (else Unknown "Service was not ready: transport error"), the
// observer's status passed through unchanged as Error{code, message},
// Internal "Missing response message." or a decode error text. No deadline,
// no retry, no log lines: the caller decides.
//
//   QEL_CO_TRY(observer, co_await ObserverServiceClient::connect(addrs[kObserverAddr], stops));  // "transport error"
//   auto ready = co_await observer->wait_for_service("msp");
//   if (!ready.ok()) co_return Error::internal(status_display(ready.error().code, ready.error().text));
//
// Copies share the channel (and the StopRegistry that cancels pending calls
// when the run stops); calls on different copies may run at once.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "qel/observer.pb.h"
#include "rpc/client.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_rpc {

class ObserverServiceClient {
public:
    ObserverServiceClient(Channel channel, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops = nullptr)
        : channel_(std::move(channel)), stops_(std::move(stops)) {}

    // Eager connect ("transport error" when the observer is not reachable).
    static boost::asio::awaitable<qel_api_utils::Result<ObserverServiceClient>> connect(
        qel_api_utils::SocketAddr addr, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops = nullptr);

    // WaitForService: the observer's ReadyResponse.
    boost::asio::awaitable<qel_api_utils::Result<qel::observer::ReadyResponse>> wait_for_service(
        std::string service_name) const;
    // NotifyReady, NotifyFailed, NotifyDroneSelected: success is the empty reply.
    boost::asio::awaitable<qel_api_utils::Result<void>> notify_ready(std::string service_name) const;
    boost::asio::awaitable<qel_api_utils::Result<void>> notify_failed(std::string service_name) const;
    boost::asio::awaitable<qel_api_utils::Result<void>> notify_drone_selected(std::string board) const;

    const Channel& channel() const { return channel_; }

private:
    Channel channel_;
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops_;
};

}  // namespace qel_api_rpc
