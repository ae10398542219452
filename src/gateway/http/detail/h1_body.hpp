#pragma once
// The body of an HTTP/1.1 request, read by a parser that takes over from the
// head's. It keeps the body and reads the trailer fields of a chunked body
// without keeping them. What has to arrive whole before the parser can go
// on (a chunk's size line, the trailer section) counts against kHeadLimit,
// so neither can grow the connection's buffer without bound.
// parse_request runs the same steps on bytes in memory (tests and fuzz
// targets).

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/http/detail/h1_head.hpp"
#include "utils/result.hpp"

namespace qel_api_gateway::http::detail {

class BodyParser final : public boost::beast::http::basic_parser<true> {
public:
    // Continues where `head` stopped, after its head; the body grows to at
    // most `limit` bytes (error::body_limit past it).
    BodyParser(HeadParser&& head, std::size_t limit);

    // Parses what it can of `bytes` and returns the bytes used. need_more
    // whenever the request is not done yet; it becomes error::header_limit
    // once more than kHeadLimit bytes wait for the rest of one piece.
    std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec);

    std::string& body() { return body_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    // Only trailer fields arrive here (the head was the head parser's): they
    // are counted and dropped.
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                           boost::system::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view bytes, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                   boost::system::error_code&) override;
    void on_finish_impl(boost::system::error_code&) override {}

    std::size_t limit_;
    std::string body_;
    std::size_t trailer_bytes_ = 0;
};

// Reads the rest of the parser's request from `buffer`, then from `stream`,
// until the parser is done; the bytes after it stay in `buffer`. Fails with
// the transport's error, or the parser's (partial_message when the peer
// ends the connection first). The caller awaits it and owns all three.
boost::asio::awaitable<boost::system::error_code> read_body(boost::beast::tcp_stream& stream,
                                                            boost::beast::flat_buffer& buffer, BodyParser& parser);

struct ParsedRequest {
    RequestHead head;
    std::string body;
};

// Parses one whole request (head and body, its body at most `limit` bytes)
// from the start of `bytes`. A body that is cut short is Incomplete; one
// past the limit, or a refused chunk or trailer section, is Malformed or
// TooLarge as a head would be.
qel_api_utils::BasicResult<ParsedRequest, HeadError> parse_request(std::string_view bytes, std::size_t limit);

}  // namespace qel_api_gateway::http::detail
