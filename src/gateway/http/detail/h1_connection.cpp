#include "gateway/http/detail/h1_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "gateway/http/detail/answer.hpp"
#include "gateway/http/detail/h1_body.hpp"
#include "gateway/http/detail/h1_head.hpp"
#include "gateway/http/detail/peer_watch.hpp"

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using qel_api_utils::runtime::StopRegistry;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// After the last response of a connection the server stops sending and reads
// (and drops) what the client still sends, so that closing does not reset
// the connection under a response the client has not read yet. Bounded.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;

struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
};

// The body of the request being served. Points into the connection's frame,
// so the connection detaches it once the handler has finished; a handler
// that kept it and asks later gets Failed.
class H1Body final : public BodySource {
public:
    H1Body(Connection& connection, HeadParser& parser, const RequestHead& head, PeerWatch& watch)
        : connection_(&connection),
          parser_(&parser),
          watch_(&watch),
          client_gone_(head.request.client_gone),
          content_length_(head.content_length),
          has_body_(head.has_body),
          expect_continue_(head.expect_continue) {}

    asio::awaitable<BodyResult> read_all(std::size_t limit) override;

    void detach() { connection_ = nullptr; }

    // The connection may serve another request: there was no body, or all
    // of it was read.
    bool settled() const { return !has_body_ || read_; }

private:
    Connection* connection_;
    HeadParser* parser_;
    PeerWatch* watch_;
    std::shared_ptr<StopRegistry> client_gone_;
    std::optional<std::uint64_t> content_length_;
    bool has_body_;
    bool expect_continue_;
    bool taken_ = false;
    bool read_ = false;
};

asio::awaitable<BodyResult> H1Body::read_all(std::size_t limit) {
    if (taken_ || !connection_) co_return BodyError{BodyError::Kind::Failed, "the request body was already taken"};
    taken_ = true;
    if (!has_body_) co_return std::string();
    if (content_length_ && *content_length_ > limit) co_return BodyError{BodyError::Kind::TooLarge, {}};

    error_code ec;
    // A client that waits for "100 Continue" is told to send only now that
    // the application wants the body and its declared length fits.
    if (expect_continue_) {
        co_await asio::async_write(connection_->stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return BodyError{BodyError::Kind::Failed, ec.message()};
    }
    // The head parser's limit is at its maximum; this limit bounds a chunked
    // body as its chunks arrive.
    BodyParser parser(std::move(*parser_), limit);
    ec = co_await read_body(connection_->stream, connection_->buffer, parser);
    if (ec == bhttp::error::body_limit) co_return BodyError{BodyError::Kind::TooLarge, {}};
    if (ec) co_return BodyError{BodyError::Kind::Failed, ec.message()};
    read_ = true;
    watch_->start(std::move(client_gone_));
    co_return std::move(parser.body());
}

bhttp::response<bhttp::string_body> to_beast(Response response, bool head_request, unsigned version,
                                             bool keep_alive) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(response.status);
    for (const auto& field : response.headers) out.insert(field.name, field.value);
    out.set(bhttp::field::date, http_date());
    if (carries_body(response.status)) {
        out.content_length(response.body.size());
        if (!head_request) out.body() = std::move(response.body);
    }
    out.keep_alive(keep_alive);
    return out;
}

// A head the parser refused: the client is told so, and the connection ends.
bool refused_head(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

asio::awaitable<void> linger_close(Connection& connection) {
    error_code ec;
    connection.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    connection.stream.expires_after(kDrainTime);
    std::vector<char> scratch(64 * 1024);
    for (std::size_t drained = 0; drained < kDrainBytes;) {
        drained += co_await connection.stream.async_read_some(asio::buffer(scratch),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

// Answers a request the connection cannot go on from with an empty body,
// then ends the connection.
asio::awaitable<void> refuse(Connection& connection, unsigned status) {
    auto message = to_beast(Response{status, {}, {}}, false, 11, false);
    error_code ec;
    co_await bhttp::async_write(connection.stream, message, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await linger_close(connection);
}

// Writes what the socket takes at once (it is non-blocking for this), then
// the rest with one asynchronous write: an answer that fits costs no
// hand-off to another thread.
asio::awaitable<void> write_response(Connection& connection, bhttp::response<bhttp::string_body>& message,
                                     error_code& ec) {
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    while (!serializer.is_done()) {
        bhttp::write_some(connection.stream.socket(), serializer, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            break;
        }
        if (ec) co_return;
    }
    if (!serializer.is_done()) {
        co_await bhttp::async_write(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> serve_h1(asio::ip::tcp::socket socket, std::string preread,
                               std::shared_ptr<const Handler> handler) {
    Connection connection{beast::tcp_stream(std::move(socket)), {}};
    {
        error_code ec;
        connection.stream.socket().non_blocking(true, ec);
        if (ec) co_return;
    }
    const auto space = connection.buffer.prepare(preread.size());
    connection.buffer.commit(asio::buffer_copy(space, asio::buffer(preread)));
    PeerWatch watch(connection.stream.socket());

    for (;;) {
        HeadParser parser;
        configure_head_parser(parser);
        error_code ec;
        co_await bhttp::async_read_header(connection.stream, connection.buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A peer that closes between requests, or in the middle of one,
            // ends the connection; garbage gets its answer first.
            if (!refused_head(ec)) co_return;
            co_await refuse(connection, ec == bhttp::error::header_limit ? 431 : 400);
            co_return;
        }

        RequestHead head = head_of(parser);
        // Framing the server cannot trust: what follows the head is never
        // read as a request.
        if (head.refusal != 0) {
            co_await refuse(connection, head.refusal);
            co_return;
        }
        const bool head_request = head.request.method == "HEAD";
        head.request.client_gone = StopRegistry::create();
        // A request without a body has arrived whole: its client is watched
        // from the start; one with a body once the handler has read it.
        if (!head.has_body) watch.start(head.request.client_gone);
        auto body = std::make_shared<H1Body>(connection, parser, head, watch);
        Response response = co_await run_handler(handler, std::move(head.request), body);
        body->detach();
        co_await watch.finish(connection.buffer);
        // The client went away before its answer: nothing to write to.
        if (watch.gone()) co_return;

        const bool keep_alive = head.keep_alive && body->settled();
        auto message = to_beast(std::move(response), head_request, head.version, keep_alive);
        co_await write_response(connection, message, ec);
        if (ec) co_return;
        if (!keep_alive) {
            co_await linger_close(connection);
            co_return;
        }
    }
}

}  // namespace qel_api_gateway::http::detail
