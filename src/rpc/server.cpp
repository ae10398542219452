#include "rpc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/message.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "proto/wire.hpp"
#include "rpc/detail/byte_buffer.hpp"
#include "rpc/detail/library.hpp"
#include "utils/io_error.hpp"
#include "utils/sync/oneshot.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_rpc {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::runtime::StopRegistration;

namespace detail {

std::string encode_reply(const google::protobuf::Message& reply) { return qel_api_proto::wire::encode(reply); }

}  // namespace detail

namespace {

using RouteTable = std::map<std::string, UnaryRoute, std::less<>>;

std::string_view strip_query(std::string_view path) {
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    return path;
}

::grpc::Status to_status(const Error& error) {
    return ::grpc::Status(static_cast<::grpc::StatusCode>(error.code), error.text);
}

// Answers every path that names no operation: status 12, no message.
class UnimplementedReactor final : public ::grpc::ServerGenericBidiReactor {
public:
    UnimplementedReactor() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
    void OnDone() override { delete this; }
};

class UnaryReactor;

// What the reactor and the operation's coroutine share. The reactor lives
// until OnDone, which gRPC calls only after Finish; whoever flips
// `finished` first is the one that calls Finish, so the reactor is alive
// for that call and nobody touches it afterwards.
struct CallShared {
    std::mutex mutex;
    UnaryReactor* reactor = nullptr;
    bool finished = false;
    std::shared_ptr<StopRegistry> stops = StopRegistry::create();

    // Claims the one answer of the call; null when it was given already.
    UnaryReactor* claim() {
        std::lock_guard lock(mutex);
        if (finished) return nullptr;
        finished = true;
        return reactor;
    }
};

// One unary call: reads every request frame (the first is the request, the
// others are decoded and dropped), then runs the operation on the service's
// executor and answers with its reply or status. Owned by gRPC between
// construction and OnDone.
class UnaryReactor final : public ::grpc::ServerGenericBidiReactor {
public:
    UnaryReactor(const UnaryRoute& route, asio::any_io_executor executor)
        : route_(route), executor_(std::move(executor)), shared_(std::make_shared<CallShared>()) {
        shared_->reactor = this;
        StartRead(&incoming_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // The body has ended (or the call was cancelled: OnCancel answers).
            if (!request_) {
                answer(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
                return;
            }
            start_operation();
            return;
        }
        const std::size_t length = incoming_.Length();
        if (length > kMaxRequestSize) {
            answer(to_status(detail::message_too_large(length, kMaxRequestSize)));
            return;
        }
        const std::string bytes = detail::flatten(incoming_);
        incoming_.Clear();
        Result<void> decoded = decode_frame(bytes);
        if (!decoded.ok()) {
            answer(to_status(decoded.error()));
            return;
        }
        StartRead(&incoming_);
    }

    void OnCancel() override {
        answer(::grpc::Status::CANCELLED);
        shared_->stops->stop();
    }

    void OnDone() override { delete this; }

    // Called by the operation's completion, on an executor thread.
    static void complete(const std::shared_ptr<CallShared>& shared, Result<std::string> result) {
        UnaryReactor* self = shared->claim();
        if (!self) return;
        if (!result.ok()) {
            self->Finish(to_status(result.error()));
            return;
        }
        const std::string& bytes = *result;
        ::grpc::Slice slice(bytes.data(), bytes.size());
        self->reply_ = ::grpc::ByteBuffer(&slice, 1);
        self->StartWriteAndFinish(&self->reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }

private:
    Result<void> decode_frame(const std::string& bytes) {
        try {
            if (!request_) {
                request_ = route_.new_request();
                return qel_api_proto::wire::decode(bytes, *request_);
            }
            auto extra = route_.new_request();
            return qel_api_proto::wire::decode(bytes, *extra);
        } catch (const std::exception& e) {
            return Error::internal(e.what());
        }
    }

    void answer(const ::grpc::Status& status) {
        if (UnaryReactor* self = shared_->claim()) self->Finish(status);
    }

    void start_operation() {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->finished) return;
        }
        try {
            // Posted to the executor: a reaction never runs the operation, so
            // gRPC's thread is free again at once, whatever the operation does.
            asio::co_spawn(executor_, run_operation(shared_, route_.invoke(std::move(request_), shared_->stops)),
                           asio::detached);
        } catch (const std::exception& e) {
            answer(::grpc::Status(::grpc::StatusCode::INTERNAL, e.what()));
        }
    }

    // Awaits the operation and hands its outcome to the call. Never throws:
    // an exception from the operation becomes an Internal answer.
    static asio::awaitable<void> run_operation(std::shared_ptr<CallShared> shared,
                                               asio::awaitable<Result<std::string>> operation) {
        std::optional<Result<std::string>> result;
        try {
            result.emplace(co_await std::move(operation));
        } catch (const std::exception& e) {
            result.emplace(Error::internal(e.what()));
        } catch (...) {
            result.emplace(Error::internal("unknown exception"));
        }
        complete(shared, std::move(*result));
    }

    const UnaryRoute& route_;
    asio::any_io_executor executor_;
    std::shared_ptr<CallShared> shared_;
    ::grpc::ByteBuffer incoming_;
    ::grpc::ByteBuffer reply_;
    std::unique_ptr<google::protobuf::Message> request_;
};

class Dispatcher final : public ::grpc::CallbackGenericService {
public:
    Dispatcher(RouteTable routes, asio::any_io_executor executor)
        : routes_(std::move(routes)), executor_(std::move(executor)) {}

    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override {
        auto it = routes_.find(strip_query(context->method()));
        if (it == routes_.end()) return new UnimplementedReactor;
        return new UnaryReactor(it->second, executor_);
    }

private:
    const RouteTable routes_;
    asio::any_io_executor executor_;
};

}  // namespace

// The server and what it serves. The dispatcher is declared first so that it
// outlives the grpc::Server that calls into it.
struct GrpcServer::Core {
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<::grpc::Server> server;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::optional<qel_api_utils::sync::OneShotSender<bool>> done_tx;
    std::optional<qel_api_utils::sync::OneShotReceiver<bool>> done_rx;

    // Cancels every call in flight, waits until they have answered, then
    // wakes wait(). `by_stop` says whether the run's stop asked for it.
    void shut_down(bool by_stop) {
        // grpc::Server::Shutdown is idempotent; a second caller blocks until
        // the first has finished.
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
        std::optional<qel_api_utils::sync::OneShotSender<bool>> tx;
        {
            std::lock_guard lock(mutex);
            tx.swap(done_tx);
        }
        if (tx) tx->send(by_stop);
    }
};

namespace {

asio::awaitable<Result<void>> wait_for_end(std::optional<qel_api_utils::sync::OneShotReceiver<bool>> rx) {
    if (!rx) co_return Error::failed_precondition("the server is awaited already");
    std::optional<bool> by_stop = co_await rx->async_receive(asio::use_awaitable);
    if (!by_stop || *by_stop) co_return Error::cancelled("server stopped");
    co_return qel_api_utils::ok_result();
}

}  // namespace

Result<std::unique_ptr<GrpcServer>> GrpcServer::start(qel_api_utils::SocketAddr addr, std::vector<UnaryRoute> routes,
                                                      asio::any_io_executor executor,
                                                      std::shared_ptr<StopRegistry> stops) {
    detail::hold_grpc_library();
    RouteTable table;
    for (auto& route : routes) {
        std::string path = route.path;
        [[maybe_unused]] const bool added = table.emplace(std::move(path), std::move(route)).second;
        assert(added && "two rows of one path: the second would never be called");
    }
    auto core = std::make_shared<Core>();
    core->dispatcher = std::make_unique<Dispatcher>(std::move(table), std::move(executor));

    ::grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort(addr.to_string(), ::grpc::InsecureServerCredentials(), &selected_port);
    // Without this a second server silently shares a port that is taken.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(detail::kCoreReceiveCap);
    // Clients keep idle connections alive with a ping every 7 s; by default
    // the server counts those as abuse and closes the connection with
    // GOAWAY "too_many_pings" after a few of them.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.RegisterCallbackGenericService(core->dispatcher.get());
    core->server = builder.BuildAndStart();
    if (!core->server || selected_port <= 0) {
        if (core->server) core->server->Shutdown();
        return Error::unknown("transport error");
    }
    core->port = static_cast<std::uint16_t>(selected_port);

    auto [tx, rx] = qel_api_utils::sync::make_oneshot<bool>();
    core->done_tx.emplace(std::move(tx));
    core->done_rx.emplace(std::move(rx));

    StopRegistration registration;
    if (stops) {
        registration = stops->on_stop([weak = std::weak_ptr<Core>(core)] {
            if (auto core = weak.lock()) core->shut_down(true);
        });
    }
    return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(core), std::move(registration)));
}

GrpcServer::GrpcServer(std::shared_ptr<Core> core, StopRegistration stop)
    : core_(std::move(core)), stop_(std::move(stop)) {}

GrpcServer::~GrpcServer() {
    stop_.reset();
    core_->shut_down(false);
}

std::uint16_t GrpcServer::port() const { return core_->port; }

asio::awaitable<Result<void>> GrpcServer::wait() {
    std::optional<qel_api_utils::sync::OneShotReceiver<bool>> rx;
    {
        std::lock_guard lock(core_->mutex);
        rx.swap(core_->done_rx);
    }
    return wait_for_end(std::move(rx));
}

void GrpcServer::shutdown() { core_->shut_down(false); }

Result<void> check_bind(qel_api_utils::SocketAddr addr) {
    auto os_error = [](int code) { return Error::unknown(qel_api_utils::os_error_text(code)); };
    const qel_api_utils::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return os_error(errno);
    // As a listener would: an address in TIME_WAIT is free, a listening one is not.
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error(errno);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(addr.port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return os_error(errno);
    return qel_api_utils::ok_result();
}

}  // namespace qel_api_rpc
