/*
 * Waits for the whole request body of one HTTP/2 stream, which the session's callbacks fill in,
 * and reads a request's Content-Length. Reading sets the stream's reading flag and limit and
 * returns held credit, so new DATA is credited as it arrives; the session cancels the stream's
 * wake timer when the body ends, the stream closes or the limit is passed.
 */
#include "gateway/http/detail/h2_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <charconv>

#include <fmt/format.h>

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;

asio::awaitable<BodyResult> H2Body::read_all(std::size_t limit) {
    H2Stream& stream = *stream_;
    if (taken_) co_return BodyError{BodyError::Kind::Failed, "the request body was already taken"};
    taken_ = true;
    // Fails before waiting: with limit 1000, a Content-Length of 2000 returns TooLarge at once.
    if ((stream.declared_length && *stream.declared_length > limit) || stream.received > limit) {
        co_return BodyError{BodyError::Kind::TooLarge, {}};
    }
    if (!stream.remote_ended && !stream.closed) {
        stream.reading = true;
        stream.limit = limit;
        credit_(stream);
        while (!stream.remote_ended && !stream.closed && !stream.too_large) {
            // The timer never expires by itself; only the session's cancel ends the wait, and the
            // loop then checks its conditions again.
            stream.wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await stream.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        stream.reading = false;
    }
    if (stream.too_large) co_return BodyError{BodyError::Kind::TooLarge, {}};
    if (stream.remote_ended) co_return std::move(stream.body);
    co_return BodyError{BodyError::Kind::Failed,
                        fmt::format("the stream was closed ({})", nghttp2_http2_strerror(stream.close_code))};
}

std::optional<std::uint64_t> declared_length(const Request& request) {
    const std::string* value = request.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // Trailing characters, an empty value or an overflow count as no declared length.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

}  // namespace qel_api_gateway::http::detail
