#include "gateway/http/detail/h1_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <limits>

namespace qel_api_gateway::http::detail {

namespace http = boost::beast::http;

namespace {

std::string lower_case(boost::beast::string_view name) {
    std::string out(name.data(), name.size());
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

void configure_head_parser(HeadParser& parser) {
    parser.header_limit(kHeadLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead head_of(const HeadParser& parser) {
    const auto& message = parser.get();
    RequestHead head;
    const std::string_view target(message.target().data(), message.target().size());
    head.request.method = std::string(message.method_string().data(), message.method_string().size());
    head.request.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message) {
        head.request.headers.push_back({lower_case(field.name_string()), std::string(field.value().data(), field.value().size())});
    }
    head.version = message.version();
    head.keep_alive = parser.keep_alive();
    head.has_body = !parser.is_done();
    if (const auto length = parser.content_length()) head.content_length = *length;
    const auto expect = message.find(http::field::expect);
    head.expect_continue = head.version >= 11 && expect != message.end() &&
                           boost::beast::iequals(expect->value(), "100-continue");
    return head;
}

qel_api_utils::BasicResult<RequestHead, HeadError> parse_request_head(std::string_view bytes) {
    HeadParser parser;
    configure_head_parser(parser);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return HeadError{HeadError::Kind::Incomplete, ec.message()};
    if (ec == http::error::header_limit) return HeadError{HeadError::Kind::TooLarge, ec.message()};
    if (ec) return HeadError{HeadError::Kind::Malformed, ec.message()};
    if (!parser.is_header_done()) return HeadError{HeadError::Kind::Incomplete, "partial message"};
    return head_of(parser);
}

}  // namespace qel_api_gateway::http::detail
