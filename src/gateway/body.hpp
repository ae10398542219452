#pragma once
// Taking a POST body as a request record, in the order every POST route
// follows: the content type (before any byte of the body is read), the whole
// body under kBodyLimit, then the JSON reader. Each step either passes or
// gives the complete refusal to answer with: 415, 413, 400 or 422, its reason
// as a text/plain body. Nothing is logged for a refusal.

#include <cstddef>
#include <string_view>

#include "gateway/http/message.hpp"
#include "utils/result.hpp"

namespace google::protobuf {
class Message;
}

namespace qel_api_gateway {

// The largest body taken; a body of exactly this size is read.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// A refusal is the response itself.
using Taken = qel_api_utils::BasicResult<void, http::Response>;

// True for application/json and application/<anything>+json, letters in any
// case, parameters ignored; the value must be printable ASCII and tabs and
// parse as a media type.
bool is_json_content_type(std::string_view value);

// 415 unless the request's first Content-Type is a JSON media type.
Taken accept_content_type(const http::Request& request);

// 413 for a body over the limit, 400 for one that could not be received.
http::Response refuse_body(const http::BodyError& error);

// Fills `record` from the body: 400 for text that is not JSON (or has more
// than whitespace after the value), 422 for JSON that does not fit the record.
Taken read_json_body(std::string_view body, google::protobuf::Message& record);

}  // namespace qel_api_gateway
