#pragma once
// The head of an HTTP/1.1 request: how the connection's parser is set up and
// how a parsed head becomes the protocol-neutral Request. parse_request_head
// runs the same steps on bytes in memory (tests and fuzz targets).

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http/detail/answer.hpp"
#include "gateway/http/message.hpp"
#include "utils/result.hpp"

namespace qel_api_gateway::http::detail {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct RequestHead {
    Request request;
    unsigned version = 11;  // 10 or 11
    bool keep_alive = true;
    // "Expect: 100-continue" on an HTTP/1.1 request.
    bool expect_continue = false;
    // A body follows the head (a non-zero Content-Length, or chunked).
    bool has_body = false;
    std::optional<std::uint64_t> content_length;
    // Non-zero: the status the request is refused with before the
    // application sees it; the connection then ends, and the bytes after the
    // head are never read as a request. 400 for more than one Host field or
    // a Transfer-Encoding whose last coding is not chunked (its length is
    // unknown), 501 for chunked after another coding.
    unsigned refusal = 0;
};

struct HeadError {
    enum class Kind {
        // The bytes end before the head (or the body) does.
        Incomplete,
        // The head is longer than kHeadLimit, or a body over its limit.
        TooLarge,
        // Not an HTTP/1.x request head (or body).
        Malformed,
    };
    Kind kind = Kind::Malformed;
    std::string text;
};

// Sets the limits of a fresh head parser. The body limit is at its maximum
// because this Beast checks a declared Content-Length against the head
// parser's limit while it parses the head (and an unset limit refuses every
// Content-Length); the body's own limit is applied when the body is read.
void configure_head_parser(HeadParser& parser);

// The head a parser has finished reading. An absolute-form target
// ("http://host:port/path?query") gives both the path and the host.
RequestHead head_of(const HeadParser& parser);

// What a parser's error means for the request (need_more: Incomplete; a head
// or body over its limit: TooLarge; anything else: Malformed).
HeadError head_error(const boost::system::error_code& ec);

// Parses one request head from the start of `bytes`.
qel_api_utils::BasicResult<RequestHead, HeadError> parse_request_head(std::string_view bytes);

}  // namespace qel_api_gateway::http::detail
