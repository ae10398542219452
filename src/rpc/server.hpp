#pragma once
// The one gRPC server of every service: a route table of unary operations
// served on one loopback address. Each row binds an exact method path to an
// operation over the generated records; the dispatcher does everything
// around it: exact path match with the query stripped, Unimplemented for
// unknown paths, reading every request frame, "Missing request message.",
// the 4 MiB request limit, decode errors as Internal with the decoder's
// text, and exactly one answer per call. An operation's Error becomes the
// call's status: its code is the gRPC code, its text the status message (an
// empty text sends no message).
//
// Operations run on the service's Asio executor, never on a gRPC thread;
// one that answers at once (a plain Result) runs there too. When the client
// cancels a call (or the server shuts down), the call is answered Cancelled
// at once and the operation's CallStops fire: an operation that waits for
// something registers a wake-up there and, once woken, checks stopped() and
// gives up without changing state. Its result is then dropped.
//
// Every service writes its table the same way: one function
// `<service>_routes(std::shared_ptr<Impl>)` returning one braced list in the
// schema's order, one row per rpc, with the request and reply records and
// the full path spelled out in the row:
//
//   std::vector<UnaryRoute> observer_routes(std::shared_ptr<ObserverServiceImpl> s) {
//       return {
//           unary_route<ServiceRequest, ReadyResponse>("/qel.observer.ObserverService/WaitForService",
//                                                      bind_op(s, &ObserverServiceImpl::wait_for_service)),
//           unary_route<NotifyRequest, Empty>("/qel.observer.ObserverService/NotifyReady",
//                                             bind_op(s, &ObserverServiceImpl::notify_ready)),
//           ...
//       };
//   }
//   QEL_CO_TRY(server, GrpcServer::start(addrs[kObserverAddr], observer_routes(service),
//                                        co_await boost::asio::this_coro::executor, stops));  // "transport error"
//   QEL_CO_TRY(served, co_await step(stops, (*server)->wait()));  // stopped_error() once stopped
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
class Descriptor;
class Message;
}

namespace qel_api_rpc {

// An operation's CallStops fire when its call is abandoned: the client
// cancelled it, its connection ended, or the server is shutting down.
using qel_api_utils::runtime::CallStops;

// The limit on one request message; a longer one is answered OutOfRange.
inline constexpr std::size_t kMaxRequestSize = 4 * 1024 * 1024;

// One row of a route table, type-erased. Build it with unary_route().
struct UnaryRoute {
    std::string path;
    // The records the row was typed with, so a test can hold the row to the
    // method of the same path in the schema.
    const google::protobuf::Descriptor* request_type = nullptr;
    const google::protobuf::Descriptor* reply_type = nullptr;
    // An empty request record to decode the first frame into.
    std::function<std::unique_ptr<google::protobuf::Message>()> new_request;
    // Runs the operation; yields the reply's wire bytes or the call's status.
    std::function<boost::asio::awaitable<qel_api_utils::Result<std::string>>(
        std::unique_ptr<google::protobuf::Message>, CallStops)>
        invoke;
};

namespace detail {

std::string encode_reply(const google::protobuf::Message& reply);

template <class T>
struct Awaited {
    using type = T;
};
template <class T>
struct Awaited<boost::asio::awaitable<T>> {
    using type = T;
};

// Calls the operation with what it takes: (Req, CallStops), (Req) or ().
// The request stays in the caller's frame, so it outlives the call even for
// an operation that takes it by reference.
template <class Req, class Op>
auto call_op(Op& op, Req& request, CallStops stops) {
    if constexpr (std::is_invocable_v<Op&, Req, CallStops>) {
        return op(std::move(request), std::move(stops));
    } else if constexpr (std::is_invocable_v<Op&, Req>) {
        return op(std::move(request));
    } else {
        return op();
    }
}

// What the operation returns, and what it yields once awaited: Result<Rep>.
template <class Req, class Op>
using OpOutcome = decltype(call_op<Req>(std::declval<Op&>(), std::declval<Req&>(), CallStops{}));
template <class Req, class Op>
using OpResult = typename Awaited<OpOutcome<Req, Op>>::type;

// A named coroutine with its inputs by value: the operation object and the
// request live in this frame for the whole call. It starts on the executor,
// so an operation that answers at once runs there as well.
template <class Req, class Rep, class Op>
boost::asio::awaitable<qel_api_utils::Result<std::string>> invoke_op(
    Op op, std::unique_ptr<google::protobuf::Message> request, CallStops stops) {
    Req req = std::move(static_cast<Req&>(*request));
    request.reset();
    if constexpr (std::is_same_v<OpOutcome<Req, Op>, qel_api_utils::Result<Rep>>) {
        QEL_CO_TRY(reply, call_op<Req>(op, req, std::move(stops)));
        co_return encode_reply(*reply);
    } else {
        QEL_CO_TRY(reply, co_await call_op<Req>(op, req, std::move(stops)));
        co_return encode_reply(*reply);
    }
}

// The operation bind_op() makes. The return type keeps it invocable only
// with the arguments the member function takes, so unary_route() can tell
// which of the three forms it has.
template <class Impl, class Fn>
struct BoundOp {
    std::shared_ptr<Impl> impl;
    Fn Impl::*fn;

    template <class... Args>
    std::invoke_result_t<Fn Impl::*, Impl&, Args...> operator()(Args&&... args) const {
        return std::invoke(fn, *impl, std::forward<Args>(args)...);
    }
};

}  // namespace detail

// A row binding `path` (exact, e.g. "/qel.msp.MspService/GetRC") to `op`.
// Req and Rep are generated records; Rep may be google::protobuf::Empty.
// `op` takes (Req, CallStops), (Req) or nothing, and yields Result<Rep>,
// awaitable or at once.
template <class Req, class Rep, class Op>
UnaryRoute unary_route(std::string path, Op op) {
    static_assert(std::is_invocable_v<Op&, Req, CallStops> || std::is_invocable_v<Op&, Req> ||
                      std::is_invocable_v<Op&>,
                  "an operation takes (Req, CallStops), (Req) or nothing");
    static_assert(std::is_same_v<detail::OpResult<Req, Op>, qel_api_utils::Result<Rep>>,
                  "an operation yields Result<Rep> of the row's reply record");
    UnaryRoute route;
    route.path = std::move(path);
    route.request_type = Req::descriptor();
    route.reply_type = Rep::descriptor();
    route.new_request = [] { return std::unique_ptr<google::protobuf::Message>(new Req()); };
    route.invoke = [op = std::move(op)](std::unique_ptr<google::protobuf::Message> request, CallStops stops) {
        return detail::invoke_op<Req, Rep, Op>(op, std::move(request), std::move(stops));
    };
    return route;
}

// An operation over a member function of a shared implementation:
// bind_op(impl, &ObserverServiceImpl::notify_ready). Each copy holds a share
// of `impl`, so a call in flight keeps it alive.
template <class Impl, class Fn>
auto bind_op(std::shared_ptr<Impl> impl, Fn Impl::*fn) {
    return detail::BoundOp<Impl, Fn>{std::move(impl), fn};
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

}  // namespace qel_api_rpc
