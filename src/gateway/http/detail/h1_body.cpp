/*
 * Reads a request body after its head. BodyParser takes over the head parser's state, appends each
 * body or chunk byte to its own string, and counts trailer bytes without keeping them. read_body
 * alternates between feeding buffered bytes and reading more from the socket until the parser
 * finishes. parse_request runs the head and body steps on one string in memory.
 */
#include "gateway/http/detail/h1_body.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <utility>

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 64 * 1024;

BodyParser::BodyParser(HeadParser&& head, std::size_t limit)
    : bhttp::basic_parser<true>(std::move(head)), limit_(limit) {
    // Past `limit` body bytes, the base parser fails with body_limit.
    body_limit(limit);
    // One feed takes every chunk its bytes hold.
    eager(true);
}

std::size_t BodyParser::feed(asio::const_buffer bytes, error_code& ec) {
    ec = {};
    // An empty feed asks for more without calling the parser.
    if (bytes.size() == 0) {
        ec = bhttp::error::need_more;
        return 0;
    }
    const std::size_t used = put(bytes, ec);
    // The parser may also stop short of the end with every byte used.
    if (!ec && !is_done()) ec = bhttp::error::need_more;
    // Unused bytes left behind by need_more are a piece that must arrive whole. For example, 70
    // KiB waiting is over the 64 KiB kHeadLimit, so it fails with header_limit.
    if (ec == bhttp::error::need_more && bytes.size() - used > kHeadLimit) ec = bhttp::error::header_limit;
    return used;
}

void BodyParser::on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                               error_code& ec) {
    // A trailer section that arrived whole counts as one still arriving
    // would: "name: value" and its line end.
    trailer_bytes_ += name.size() + value.size() + 4;
    // For example, "x-a: 1" counts 3 + 1 + 4 = 8 bytes.
    if (trailer_bytes_ > kHeadLimit) ec = bhttp::error::header_limit;
}

void BodyParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
    // Memory is reserved only for a declared length within the limit. A longer length is left for
    // body_limit to refuse without allocating, and a chunked body gets no reservation.
    if (content_length && *content_length <= limit_) body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t BodyParser::on_body_impl(boost::beast::string_view bytes, error_code&) {
    body_.append(bytes.data(), bytes.size());
    // Returning the whole size tells the parser every byte was taken.
    return bytes.size();
}

std::size_t BodyParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, error_code&) {
    body_.append(bytes.data(), bytes.size());
    return bytes.size();
}

asio::awaitable<error_code> read_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                      BodyParser& parser) {
    error_code ec;
    while (!parser.is_done()) {
        // Bytes already in the buffer are fed before any read, and the bytes used are consumed so
        // that any pipelined request stays behind.
        buffer.consume(parser.feed(buffer.data(), ec));
        if (parser.is_done()) break;
        if (ec != bhttp::error::need_more) co_return ec;
        const std::size_t got = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                                                asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
        // The loop reads only while the request is unfinished. End of stream therefore fails with
        // the parser's error, or partial_message if it gives none.
        if (ec == asio::error::eof) {
            parser.put_eof(ec);
            if (!ec) ec = bhttp::error::partial_message;
            co_return ec;
        }
        if (ec) co_return ec;
    }
    co_return error_code{};
}

qel_api_utils::BasicResult<ParsedRequest, HeadError> parse_request(std::string_view bytes, std::size_t limit) {
    HeadParser head_parser;
    configure_head_parser(head_parser);
    error_code ec;
    const std::size_t used = head_parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return head_error(ec);
    if (!head_parser.is_header_done()) return HeadError{HeadError::Kind::Incomplete, "partial message"};
    RequestHead head = head_of(head_parser);
    if (!head.has_body) return ParsedRequest{std::move(head), {}};
    // A declared length over the limit is refused before the body is parsed, and head_error makes
    // it TooLarge.
    if (head.content_length && *head.content_length > limit) return head_error(bhttp::error::body_limit);

    BodyParser parser(std::move(head_parser), limit);
    // Feeding starts where the head parser stopped; bytes after the request are ignored.
    parser.feed(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // An unfinished body maps through head_error: need_more becomes Incomplete and body_limit
    // becomes TooLarge.
    if (!parser.is_done()) return head_error(ec);
    return ParsedRequest{std::move(head), std::move(parser.body())};
}

}  // namespace qel_api_gateway::http::detail
