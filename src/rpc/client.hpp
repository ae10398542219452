#pragma once
// The one gRPC client call of every service: a unary call on a method path
// with the system's protobuf codec, awaitable from the service's coroutines.
//
// Each call first waits, without a time limit, until the channel is ready to
// take it; a channel that fails to connect instead ends the call with
// Unknown "Service was not ready: transport error" and nothing is sent. The
// calls waiting on one channel share one watch of its connectivity: a burst
// of them costs no thread per call. Then one call: the request in one frame,
// no deadline, no compression, no retry.
// Its outcome:
//   - a status from the server (or the one gRPC makes of a transport
//     failure): Error{code, message} with code and message unchanged; a
//     caller that shows it as text uses status_display(code, message);
//   - OK but no reply message: Internal "Missing response message.";
//   - a reply that does not decode: Internal with the decoder's text;
//   - a reply message over kMaxReplySize bytes: OutOfRange "Error, decoded
//     message length too large: found N bytes, the limit is: 4194304 bytes";
//   - the run stopped while the call was pending: the call is cancelled
//     (ClientContext::TryCancel) and ends with Cancelled.
//
//   QEL_CO_TRY(channel, co_await Channel::connect(addrs[kObserverAddr], stops));  // "transport error"
//   auto reply = co_await unary_call<qel::observer::ReadyResponse>(
//       *channel, "/qel.observer.ObserverService/WaitForService", request, stops);
//
// Channel copies share one connection; calls on copies may run at once.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace grpc {
class Channel;
}
namespace google::protobuf {
class Message;
}

namespace qel_api_rpc {

namespace detail {
class ReadinessWatch;
}

// The limit on one reply message; exactly this many bytes are accepted.
inline constexpr std::size_t kMaxReplySize = 4 * 1024 * 1024;

// Settings a caller may add to a channel.
struct ChannelOptions {
    // HTTP/2 keep-alive: a ping every 7 s, also while no call is open, for
    // as long as the connection lives (no cap on pings without data); a ping
    // unanswered for 20 s drops the connection. The servers of this system
    // accept such pings.
    bool keepalive = false;
};

// A gRPC channel to one loopback address ("ipv6:[::1]:port"), with the
// system's settings: no proxy, no retries, no compression, a private
// connection (not shared with other channels to the same address).
class Channel {
public:
    // Connects on first use.
    static Channel lazy(qel_api_utils::SocketAddr addr, ChannelOptions options = {});

    // One connection attempt, made now; waits for it without a time limit of
    // its own. Fails with "transport error" when the attempt fails, and with
    // Cancelled when `stops` stops first.
    static boost::asio::awaitable<qel_api_utils::Result<Channel>> connect(
        qel_api_utils::SocketAddr addr, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops = nullptr,
        ChannelOptions options = {});

    const std::shared_ptr<::grpc::Channel>& raw() const { return channel_; }

private:
    explicit Channel(std::shared_ptr<::grpc::Channel> channel);

    friend boost::asio::awaitable<qel_api_utils::Result<std::string>> unary_call_bytes(
        Channel channel, std::string path, std::string request,
        std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

    std::shared_ptr<::grpc::Channel> channel_;
    // The one wait for readiness of all calls on this connection.
    std::shared_ptr<detail::ReadinessWatch> watch_;
};

// The call on wire bytes: `request` is the encoded request message; yields
// the encoded reply message. unary_call() is this plus the codec.
boost::asio::awaitable<qel_api_utils::Result<std::string>> unary_call_bytes(
    Channel channel, std::string path, std::string request,
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops = nullptr);

namespace detail {
std::string encode_request(const google::protobuf::Message& request);
// Internal with the decoder's text on failure.
qel_api_utils::Result<void> decode_reply(const std::string& bytes, google::protobuf::Message& reply);
}  // namespace detail

// One unary call of `path` (e.g. "/qel.msp.MspService/GetAttitude"). Rep
// is the reply record (google::protobuf::Empty for empty replies).
template <class Rep, class Req>
boost::asio::awaitable<qel_api_utils::Result<Rep>> unary_call(
    Channel channel, std::string path, Req request,
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops = nullptr) {
    QEL_CO_TRY(bytes, co_await unary_call_bytes(std::move(channel), std::move(path),
                                                detail::encode_request(request), std::move(stops)));
    Rep reply;
    QEL_CO_TRY(decoded, detail::decode_reply(*bytes, reply));
    co_return reply;
}

}  // namespace qel_api_rpc
