#pragma once
// The one gRPC server of every service: a route table of unary operations
// served on one loopback address. Each row binds an exact method path to an
// operation `(Req) -> awaitable<Result<Rep>>` (or `(Req, CallStops)`) over the
// generated records; the dispatcher does everything around it: exact path
// match with the query stripped, Unimplemented for unknown paths, reading
// every request frame, "Missing request message.", the 4 MiB request limit,
// decode errors as Internal with the decoder's text, and exactly one answer
// per call. An operation's Error becomes the call's status: its code is the
// gRPC code, its text the status message (an empty text sends no message).
//
// Operations run on the service's Asio executor, never on a gRPC thread.
// When the client cancels a call (or the server shuts down), the call is
// answered Cancelled at once and the operation's CallStops fire: an operation
// that waits for something registers a wake-up there and, once woken, checks
// stopped() and gives up without changing state. Its result is then dropped.
//
//   std::vector<UnaryRoute> routes{
//       unary_route<qel::observer::ServiceRequest, qel::observer::ReadyResponse>(
//           "/qel.observer.ObserverService/WaitForService",
//           [observer](qel::observer::ServiceRequest req, CallStops call) {
//               return observer->wait_for_service(std::move(req), std::move(call));
//           }),
//       unary_route<qel::observer::NotifyRequest, google::protobuf::Empty>(
//           "/qel.observer.ObserverService/NotifyReady",
//           [observer](qel::observer::NotifyRequest req) { return observer->notify_ready(std::move(req)); }),
//   };
//   auto server = GrpcServer::start(addrs[kObserverAddr], std::move(routes),
//                                   co_await boost::asio::this_coro::executor, stops);
//   if (!server.ok()) co_return std::move(server).error();  // "transport error"
//   auto served = co_await (*server)->wait();
//   if (stops->stopped()) co_return Error::cancelled("stopped");
//
// The operation object is copied into every call, so it must hold what it
// needs (a shared_ptr to the implementation), never a raw reference that
// the server's lifetime does not cover.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace google::protobuf {
class Message;
}

namespace qel_api_proto::grpc {

// Fired when the call is abandoned: the client cancelled it, its connection
// ended, or the server is shutting down.
using CallStops = std::shared_ptr<qel_api_utils::runtime::StopRegistry>;

// The limit on one request message; a longer one is answered OutOfRange.
inline constexpr std::size_t kMaxRequestSize = 4 * 1024 * 1024;

// One row of a route table, type-erased. Build it with unary_route().
struct UnaryRoute {
    std::string path;
    // An empty request record to decode the first frame into.
    std::function<std::unique_ptr<google::protobuf::Message>()> new_request;
    // Runs the operation; yields the reply's wire bytes or the call's status.
    std::function<boost::asio::awaitable<qel_api_utils::Result<std::string>>(
        std::unique_ptr<google::protobuf::Message>, CallStops)>
        invoke;
};

namespace detail {

std::string encode_reply(const google::protobuf::Message& reply);

// A named coroutine with its inputs by value: the operation object and the
// request live in this frame for the whole call.
template <class Req, class Rep, class Op>
boost::asio::awaitable<qel_api_utils::Result<std::string>> invoke_op(
    Op op, std::unique_ptr<google::protobuf::Message> request, CallStops stops) {
    Req req = std::move(static_cast<Req&>(*request));
    request.reset();
    if constexpr (std::is_invocable_v<Op&, Req, CallStops>) {
        qel_api_utils::Result<Rep> reply = co_await op(std::move(req), std::move(stops));
        if (!reply.ok()) co_return std::move(reply).error();
        co_return encode_reply(*reply);
    } else {
        qel_api_utils::Result<Rep> reply = co_await op(std::move(req));
        if (!reply.ok()) co_return std::move(reply).error();
        co_return encode_reply(*reply);
    }
}

}  // namespace detail

// A row binding `path` (exact, e.g. "/qel.msp.MspService/GetRC") to `op`.
// Req and Rep are generated records; Rep may be google::protobuf::Empty.
template <class Req, class Rep, class Op>
UnaryRoute unary_route(std::string path, Op op) {
    static_assert(std::is_invocable_v<Op&, Req> || std::is_invocable_v<Op&, Req, CallStops>,
                  "an operation takes (Req) or (Req, CallStops)");
    UnaryRoute route;
    route.path = std::move(path);
    route.new_request = [] { return std::unique_ptr<google::protobuf::Message>(new Req()); };
    route.invoke = [op = std::move(op)](std::unique_ptr<google::protobuf::Message> request, CallStops stops) {
        return detail::invoke_op<Req, Rep, Op>(op, std::move(request), std::move(stops));
    };
    return route;
}

// A started gRPC server on [::1]:port serving one or more route tables
// (concatenate them; MSP and DXL share one server). Owned by the main task
// that starts it; its stop action (Shutdown, cancelling calls in flight)
// is registered with the run's StopRegistry. The destructor shuts down (if
// nothing did) and waits for the calls to finish answering; the executor's
// threads may be gone by then. The routes' operations must stay valid while
// calls run (they are copied into each call).
class GrpcServer {
public:
    // Binds and starts. Port 0 picks a free port (see port()). A port that
    // cannot be bound fails with "transport error"; nothing is left running.
    static qel_api_utils::Result<std::unique_ptr<GrpcServer>> start(
        qel_api_utils::SocketAddr addr, std::vector<UnaryRoute> routes, boost::asio::any_io_executor executor,
        std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

    ~GrpcServer();
    GrpcServer(const GrpcServer&) = delete;
    GrpcServer& operator=(const GrpcServer&) = delete;

    // The port actually bound.
    std::uint16_t port() const;

    // Completes once the server has shut down: success after shutdown(),
    // Cancelled after the StopRegistry stopped it. May be awaited once.
    boost::asio::awaitable<qel_api_utils::Result<void>> wait();

    // Stops accepting, cancels the calls in flight and waits until they have
    // answered. Idempotent; never call it from inside an operation's call
    // path that the shutdown waits for (it would wait for itself).
    void shutdown();

    struct Core;

private:
    GrpcServer(std::shared_ptr<Core> core, qel_api_utils::runtime::StopRegistration stop);

    std::shared_ptr<Core> core_;
    qel_api_utils::runtime::StopRegistration stop_;
};

// Tries a plain bind of addr ([::1]:port, then closes it) so a service can
// report the system's error before it builds its server: "Address already
// in use (os error 98)".
qel_api_utils::Result<void> check_bind(qel_api_utils::SocketAddr addr);

}  // namespace qel_api_proto::grpc
