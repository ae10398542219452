#include "proto/grpc/client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/grpc/detail/library.hpp"
#include "proto/wire.hpp"
#include "utils/sync/oneshot.hpp"

namespace qel_api_proto::grpc {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistration;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotSender;

namespace detail {

std::string encode_request(const google::protobuf::Message& request) { return qel_api_proto::wire::encode(request); }

Result<void> decode_reply(const std::string& bytes, google::protobuf::Message& reply) {
    return qel_api_proto::wire::decode(bytes, reply);
}

}  // namespace detail

namespace {

constexpr auto kTransportError = "transport error";

// How long a channel that has failed before gets to show a fresh connection
// attempt succeeding before the call gives up on it. On loopback an attempt
// takes well under a millisecond either way.
constexpr auto kRetryGrace = std::chrono::milliseconds(250);
// Slice of one blocking connectivity wait, so a stop is noticed promptly.
constexpr auto kWatchSlice = std::chrono::milliseconds(20);

// gRPC core's own receive limit sits above ours, so that a reply between the
// two reaches our check and its OutOfRange status; the cap still bounds what
// one reply can make the client buffer.
constexpr int kCoreReceiveCap = 16 * 1024 * 1024;

Error reply_too_large(std::size_t length) {
    return Error::out_of_range(fmt::format(
        "Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length, kMaxReplySize));
}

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

enum class Readiness { Ready, Failed, Cancelled };

std::shared_ptr<::grpc::Channel> make_channel(qel_api_utils::SocketAddr addr, ChannelOptions options) {
    detail::hold_grpc_library();
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A connection of our own: a channel made after a failed one must not
    // inherit the failed subchannel and its back-off.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    args.SetMaxReceiveMessageSize(kCoreReceiveCap);
    if (options.keepalive) {
        args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 7000);
        args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
        args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        // Without this gRPC stops pinging an idle connection after two pings.
        args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    }
    return ::grpc::CreateCustomChannel(addr.grpc_target(), ::grpc::InsecureChannelCredentials(), args);
}

// Runs on a helper thread: drives the channel's connection until it is
// ready or has failed. gRPC makes progress on a connection only while
// someone polls for it, which the blocking WaitForStateChange does.
// A channel already in failure gets one fresh attempt (its back-off reset)
// and kRetryGrace to succeed; the failure state stays reported meanwhile.
void watch_connectivity(std::stop_token stop, std::shared_ptr<::grpc::Channel> channel,
                        OneShotSender<Readiness> tx) {
    auto state = channel->GetState(true);
    std::optional<std::chrono::steady_clock::time_point> grace_end;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        ::grpc::experimental::ChannelResetConnectionBackoff(channel.get());
        grace_end = std::chrono::steady_clock::now() + kRetryGrace;
    }
    while (!stop.stop_requested()) {
        if (state == GRPC_CHANNEL_READY) {
            tx.send(Readiness::Ready);
            return;
        }
        if (state == GRPC_CHANNEL_SHUTDOWN) break;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE &&
            (!grace_end || std::chrono::steady_clock::now() >= *grace_end)) {
            break;
        }
        channel->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchSlice);
        state = channel->GetState(true);
    }
    tx.send(stop.stop_requested() ? Readiness::Cancelled : Readiness::Failed);
}

// Waits until the channel can take a call. The helper thread is joined when
// this frame ends, also when the frame is destroyed by the io_context's
// teardown (it sees the stop within one slice).
asio::awaitable<Readiness> wait_ready(std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<StopRegistry> stops) {
    if (channel->GetState(true) == GRPC_CHANNEL_READY) co_return Readiness::Ready;
    if (stops && stops->stopped()) co_return Readiness::Cancelled;
    auto [tx, rx] = make_oneshot<Readiness>();
    std::jthread watcher(watch_connectivity, channel, std::move(tx));
    StopRegistration registration;
    if (stops) {
        registration = stops->on_stop([source = watcher.get_stop_source()]() mutable { source.request_stop(); });
    }
    std::optional<Readiness> readiness = co_await rx.async_receive(asio::use_awaitable);
    co_return readiness.value_or(Readiness::Cancelled);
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
        std::string bytes;
        bytes.reserve(reply_.Length());
        std::vector<::grpc::Slice> slices;
        if (reply_.Dump(&slices).ok()) {
            for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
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

Channel Channel::lazy(qel_api_utils::SocketAddr addr, ChannelOptions options) {
    return Channel(make_channel(addr, options));
}

asio::awaitable<Result<Channel>> Channel::connect(qel_api_utils::SocketAddr addr, std::shared_ptr<StopRegistry> stops,
                                                  ChannelOptions options) {
    auto channel = make_channel(addr, options);
    switch (co_await wait_ready(channel, stops)) {
        case Readiness::Ready:
            co_return Channel(std::move(channel));
        case Readiness::Cancelled:
            co_return qel_api_utils::runtime::stopped_error();
        case Readiness::Failed:
            break;
    }
    co_return Error::unknown(kTransportError);
}

asio::awaitable<Result<std::string>> unary_call_bytes(Channel channel, std::string path, std::string request,
                                                      std::shared_ptr<StopRegistry> stops) {
    switch (co_await wait_ready(channel.raw(), stops)) {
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

}  // namespace qel_api_proto::grpc
