#include "rpc/client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "proto/wire.hpp"
#include "rpc/detail/byte_buffer.hpp"
#include "rpc/detail/library.hpp"
#include "rpc/detail/readiness_watch.hpp"
#include "utils/sync/oneshot.hpp"

namespace qel_api_rpc {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistration;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotSender;
using detail::Readiness;

namespace detail {

std::string encode_request(const google::protobuf::Message& request) { return qel_api_proto::wire::encode(request); }

Result<void> decode_reply(const std::string& bytes, google::protobuf::Message& reply) {
    return qel_api_proto::wire::decode(bytes, reply);
}

}  // namespace detail

namespace {

constexpr auto kTransportError = "transport error";

Error reply_too_large(std::size_t length) { return detail::message_too_large(length, kMaxReplySize); }

// A reply over gRPC core's cap is refused by the core itself, as
// RESOURCE_EXHAUSTED "Received message larger than max (N vs. CAP)": the same
// fault as one over our limit, so it is reported the same way.
std::optional<Error> core_refused_as_too_large(const ::grpc::Status& status) {
    constexpr std::string_view kPrefix = "Received message larger than max (";
    if (status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
    const std::string& message = status.error_message();
    if (message.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    std::size_t length = 0;
    const char* digits = message.data() + kPrefix.size();
    if (std::from_chars(digits, message.data() + message.size(), length).ec != std::errc()) return std::nullopt;
    return reply_too_large(length);
}

std::shared_ptr<::grpc::Channel> make_channel(qel_api_utils::SocketAddr addr, ChannelOptions options) {
    detail::hold_grpc_library();
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A connection of our own: a channel made after a failed one must not
    // inherit the failed subchannel and its back-off.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Quick retries after a failed connection. The minimum back-off stays
    // gRPC's own: gRPC also takes it as the time each attempt has for its
    // TCP and HTTP/2 handshakes, and a loaded machine's services may take
    // longer than a short one to answer (a refused connect still fails at
    // once).
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    args.SetMaxReceiveMessageSize(detail::kCoreReceiveCap);
    if (options.keepalive) {
        args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 7000);
        args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
        args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        // Without this gRPC stops pinging an idle connection after two pings.
        args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    }
    return ::grpc::CreateCustomChannel(addr.grpc_target(), ::grpc::InsecureChannelCredentials(), args);
}

// One call on its own heap state, kept alive by itself until OnDone and by
// the stop action while that runs TryCancel. gRPC sends the request and
// closes the sending side in one batch and reads the reply message and the
// status in another, so the call costs two reactions.
class UnaryCall final : public ::grpc::ClientUnaryReactor, public std::enable_shared_from_this<UnaryCall> {
public:
    explicit UnaryCall(OneShotSender<Result<std::string>> tx) : tx_(std::move(tx)) {}

    void start(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path, const std::string& request) {
        self_ = shared_from_this();
        ::grpc::Slice slice(request.data(), request.size());
        request_ = ::grpc::ByteBuffer(&slice, 1);
        ::grpc::GenericStub stub(channel);
        stub.PrepareUnaryCall(&context_, path, ::grpc::StubOptions(), &request_, &reply_, this);
        StartCall();
    }

    void cancel() { context_.TryCancel(); }

    void OnDone(const ::grpc::Status& status) override {
        tx_.send(outcome(status));
        auto self = std::move(self_);  // may be the last reference
    }

private:
    Result<std::string> outcome(const ::grpc::Status& status) {
        if (reply_.Valid() && reply_.Length() > kMaxReplySize) return reply_too_large(reply_.Length());
        if (auto too_large = core_refused_as_too_large(status)) return std::move(*too_large);
        if (!status.ok()) {
            return Error{static_cast<qel_api_utils::ErrorCode>(status.error_code()), status.error_message()};
        }
        if (!reply_.Valid()) return Error::internal("Missing response message.");
        std::string bytes = detail::flatten(reply_);
        reply_.Clear();
        return bytes;
    }

    ::grpc::ClientContext context_;
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer reply_;
    OneShotSender<Result<std::string>> tx_;
    std::shared_ptr<UnaryCall> self_;
};

}  // namespace

Channel::Channel(std::shared_ptr<::grpc::Channel> channel)
    : channel_(channel), watch_(std::make_shared<detail::ReadinessWatch>(std::move(channel))) {}

Channel Channel::lazy(qel_api_utils::SocketAddr addr, ChannelOptions options) {
    return Channel(make_channel(addr, options));
}

asio::awaitable<Result<Channel>> Channel::connect(qel_api_utils::SocketAddr addr, std::shared_ptr<StopRegistry> stops,
                                                  ChannelOptions options) {
    Channel channel(make_channel(addr, options));
    switch (co_await detail::wait_ready(channel.watch_, stops)) {
        case Readiness::Ready:
            co_return channel;
        case Readiness::Cancelled:
            co_return qel_api_utils::runtime::stopped_error();
        case Readiness::Failed:
            break;
    }
    co_return Error::unknown(kTransportError);
}

asio::awaitable<Result<std::string>> unary_call_bytes(Channel channel, std::string path, std::string request,
                                                      std::shared_ptr<StopRegistry> stops) {
    switch (co_await detail::wait_ready(channel.watch_, stops)) {
        case Readiness::Ready:
            break;
        case Readiness::Cancelled:
            co_return qel_api_utils::runtime::stopped_error();
        case Readiness::Failed:
            co_return Error::unknown(std::string("Service was not ready: ") + kTransportError);
    }
    auto [tx, rx] = make_oneshot<Result<std::string>>();
    auto call = std::make_shared<UnaryCall>(std::move(tx));
    StopRegistration registration;
    if (stops) {
        registration = stops->on_stop([weak = std::weak_ptr<UnaryCall>(call)] {
            if (auto call = weak.lock()) call->cancel();
        });
    }
    call->start(channel.raw(), path, request);
    call.reset();
    std::optional<Result<std::string>> result = co_await rx.async_receive(asio::use_awaitable);
    if (!result) co_return Error::cancelled("call dropped");
    co_return std::move(*result);
}

}  // namespace qel_api_rpc
