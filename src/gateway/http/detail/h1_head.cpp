/*
 * Turns a Beast request-head parser into a RequestHead: the method, the path without its query,
 * header names in lowercase, the host taken from the target or the Host field, framing flags, and
 * a refusal status for framing the server will not accept. configure_head_parser must run on a
 * parser before it reads. head_error maps Beast's errors to Incomplete, TooLarge or Malformed, and
 * parse_request_head runs these steps on bytes in memory.
 */
#include "gateway/http/detail/h1_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "utils/ascii.hpp"

namespace qel_api_gateway::http::detail {

namespace http = boost::beast::http;

namespace {

using qel_api_utils::ascii_equals_ignore_case;
using qel_api_utils::ascii_lower;
using qel_api_utils::ascii_trim;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Splits an absolute-form target into its authority and the rest (path and
// query, "/" when it has none); origin-form and other targets are all rest.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() < scheme.size() || !ascii_equals_ignore_case(target.substr(0, scheme.size()), scheme)) {
            continue;
        }
        const std::string_view rest = target.substr(scheme.size());
        // When no delimiter is found, npos is clamped so the whole rest is the authority.
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        const std::string_view path = rest.substr(end);
        return {rest.substr(0, end), path.empty() || path[0] != '/' ? std::string_view("/") : path};
    }
    return {{}, target};
}

// What every Transfer-Encoding field lists, in order: the status refusing it,
// or 0 for none or exactly "chunked". The last coding frames the body; only
// chunked gives it an end, and no other coding is understood. The parser
// must have read the body as chunked too, or the two would frame it apart.
unsigned transfer_refusal(const HeadParser& parser) {
    const auto& message = parser.get();
    bool named = false;
    std::vector<std::string_view> codings;
    // Codings from all Transfer-Encoding fields are joined in field order, and blank list items
    // are skipped.
    for (const auto& field : message) {
        if (field.name() != http::field::transfer_encoding) continue;
        named = true;
        std::string_view list = view(field.value());
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            const std::string_view coding = ascii_trim(list.substr(0, comma));
            if (!coding.empty()) codings.push_back(coding);
            // The last item has no comma, so the clamp empties the list.
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
    if (!named) return 0;
    // For example, "chunked, gzip" or an empty field gives 400, "gzip, chunked" reaches the next
    // line and gives 501, and a lone "chunked" that the parser also framed as chunked gives 0.
    if (codings.empty() || !ascii_equals_ignore_case(codings.back(), "chunked") || !parser.chunked()) return 400;
    return codings.size() > 1 ? 501 : 0;
}

}  // namespace

void configure_head_parser(HeadParser& parser) {
    parser.header_limit(kHeadLimit);
    // The head parser never refuses a body by size; BodyParser applies the real limit.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead head_of(const HeadParser& parser) {
    const auto& message = parser.get();
    RequestHead head;
    const auto [authority, rest] = split_target(view(message.target()));
    head.request.method = std::string(view(message.method_string()));
    // The query is cut at the first '?'.
    head.request.path = std::string(rest.substr(0, rest.find('?')));
    std::size_t host_fields = 0;
    for (const auto& field : message) {
        head.request.headers.push_back({ascii_lower(view(field.name_string())), std::string(view(field.value()))});
        // Only the first Host field sets the hosts, but every Host field is counted.
        if (field.name() == http::field::host && host_fields++ == 0) {
            head.request.hosts = {head.request.headers.back().value};
        }
    }
    // An absolute-form target's authority replaces any Host value.
    if (!authority.empty()) head.request.hosts = {std::string(authority)};
    head.version = message.version();
    head.keep_alive = parser.keep_alive();
    // A parser that is not done after the head has body bytes to come.
    head.has_body = !parser.is_done();
    if (const auto length = parser.content_length()) head.content_length = *length;
    const auto expect = message.find(http::field::expect);
    // Expect: 100-continue is honoured only from HTTP/1.1 (version 11) on.
    head.expect_continue = head.version >= 11 && expect != message.end() &&
                           ascii_equals_ignore_case(view(expect->value()), "100-continue");
    // More than one Host field gives 400 before Transfer-Encoding is looked at.
    head.refusal = host_fields > 1 ? 400 : transfer_refusal(parser);
    return head;
}

HeadError head_error(const boost::system::error_code& ec) {
    if (ec == http::error::need_more) return HeadError{HeadError::Kind::Incomplete, ec.message()};
    // Both size limits map to TooLarge.
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
        return HeadError{HeadError::Kind::TooLarge, ec.message()};
    }
    return HeadError{HeadError::Kind::Malformed, ec.message()};
}

qel_api_utils::BasicResult<RequestHead, HeadError> parse_request_head(std::string_view bytes) {
    HeadParser parser;
    configure_head_parser(parser);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return head_error(ec);
    // Bytes after the head are ignored. A head that is not finished is Incomplete, whether put
    // reported need_more or no error.
    if (!parser.is_header_done()) return HeadError{HeadError::Kind::Incomplete, "partial message"};
    return head_of(parser);
}

}  // namespace qel_api_gateway::http::detail
