/*
 * Each operation builds its request from the caller's string and makes one unary call on a fixed
 * method path with the client's channel and stop registry. WaitForService yields the decoded
 * ReadyResponse; the notifications decode an Empty reply and turn it into an empty success, so
 * errors pass through unchanged.
 */
#include "rpc/observer_client.hpp"

#include <google/protobuf/empty.pb.h>

namespace qel_api_rpc {

namespace asio = boost::asio;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistry;

namespace {

// Full method paths as gRPC routes them: /package.Service/Method.
constexpr auto kWaitForService = "/qel.observer.ObserverService/WaitForService";
constexpr auto kNotifyReady = "/qel.observer.ObserverService/NotifyReady";
constexpr auto kNotifyFailed = "/qel.observer.ObserverService/NotifyFailed";
constexpr auto kNotifyDroneSelected = "/qel.observer.ObserverService/NotifyDroneSelected";

// The three notifications answer google.protobuf.Empty.
template <class Req>
asio::awaitable<Result<void>> notify(Channel channel, std::string path, Req request,
                                     std::shared_ptr<StopRegistry> stops) {
    // The Empty reply itself is dropped; only an error from the call or its decoding returns early
    // here.
    QEL_CO_TRY(reply, co_await unary_call<google::protobuf::Empty>(std::move(channel), std::move(path),
                                                                   std::move(request), std::move(stops)));
    co_return qel_api_utils::ok_result();
}

// A coroutine of its own, so addr and stops live in its frame until the connect ends; the public
// connect() is not a coroutine and returns this awaitable as is.
asio::awaitable<Result<ObserverServiceClient>> connect_client(qel_api_utils::SocketAddr addr,
                                                              std::shared_ptr<StopRegistry> stops) {
    QEL_CO_TRY(channel, co_await Channel::connect(addr, stops));
    co_return ObserverServiceClient(std::move(*channel), std::move(stops));
}

}  // namespace

asio::awaitable<Result<ObserverServiceClient>> ObserverServiceClient::connect(qel_api_utils::SocketAddr addr,
                                                                              std::shared_ptr<StopRegistry> stops) {
    return connect_client(addr, std::move(stops));
}

asio::awaitable<Result<qel::observer::ReadyResponse>> ObserverServiceClient::wait_for_service(
    std::string service_name) const {
    qel::observer::ServiceRequest request;
    request.set_service_name(std::move(service_name));
    // Not a coroutine: the channel, stops and request are copied or moved into unary_call's frame
    // here, so the awaitable stays valid even if this client is gone before it is awaited.
    return unary_call<qel::observer::ReadyResponse>(channel_, kWaitForService, std::move(request), stops_);
}

asio::awaitable<Result<void>> ObserverServiceClient::notify_ready(std::string service_name) const {
    qel::observer::NotifyRequest request;
    request.set_service_name(std::move(service_name));
    return notify(channel_, kNotifyReady, std::move(request), stops_);
}

asio::awaitable<Result<void>> ObserverServiceClient::notify_failed(std::string service_name) const {
    qel::observer::FailedRequest request;
    request.set_service_name(std::move(service_name));
    return notify(channel_, kNotifyFailed, std::move(request), stops_);
}

asio::awaitable<Result<void>> ObserverServiceClient::notify_drone_selected(std::string board) const {
    qel::observer::SelectRequest request;
    request.set_board(std::move(board));
    return notify(channel_, kNotifyDroneSelected, std::move(request), stops_);
}

}  // namespace qel_api_rpc
