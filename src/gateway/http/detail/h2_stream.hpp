#pragma once
// One request stream of an HTTP/2 session (h2_session): its request as the
// header block fills it, its body as DATA brings it, and its response body
// while it is sent; and the BodySource through which its handler reads the
// body. The session's nghttp2 callbacks fill the stream; the handler's
// coroutine reads it. Everything here runs on the session's strand.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/http/message.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway::http::detail {

// Shared by the session (while nghttp2 knows the stream) and the stream's
// coroutine, which may outlive both.
struct H2Stream {
    H2Stream(std::int32_t stream_id, const boost::asio::any_io_executor& executor) : id(stream_id), wake(executor) {}

    const std::int32_t id;
    Request request;  // filled by the header block, then handed to the handler
    std::size_t head_bytes = 0;
    bool head_request = false;
    std::optional<std::uint64_t> declared_length;

    std::string body;
    std::size_t received = 0;    // DATA bytes, kept or not
    std::size_t uncredited = 0;  // received bytes not yet returned to the stream's window
    bool reading = false;        // read_all waits: arriving DATA goes back to the window at once
    std::size_t limit = 0;
    bool too_large = false;
    bool remote_ended = false;   // the client's END_STREAM arrived
    bool closed = false;         // nghttp2 closed the stream, or the connection ended
    std::uint32_t close_code = 0;  // the HTTP/2 error code it closed with (0: NO_ERROR)
    // Stopped once the stream has closed: a handler still running for it
    // has lost its client (reset, or the connection ended).
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> client_gone =
        qel_api_utils::runtime::StopRegistry::create();
    boost::asio::steady_timer wake;  // a waiting body reader sleeps on it; cancel() wakes it

    // The response has ended before the body: further DATA is credited and
    // dropped until the stream is reset.
    bool answered = false;
    std::size_t dropped = 0;
    std::string response_body;   // sent from here by the data provider
    std::size_t sent = 0;
};

// The body of one stream, fed by the session's DATA callbacks. While the
// handler waits for it, arriving DATA is credited to the stream's window at
// once; `credit` returns what was held before (a no-op once the session has
// closed).
class H2Body final : public BodySource {
public:
    H2Body(std::shared_ptr<H2Stream> stream, std::function<void(H2Stream&)> credit)
        : stream_(std::move(stream)), credit_(std::move(credit)) {}

    boost::asio::awaitable<BodyResult> read_all(std::size_t limit) override;

private:
    std::shared_ptr<H2Stream> stream_;
    std::function<void(H2Stream&)> credit_;
    bool taken_ = false;
};

// The request's content-length, when it has one that is a plain number.
std::optional<std::uint64_t> declared_length(const Request& request);

}  // namespace qel_api_gateway::http::detail
