/*
 * Gates request bodies for the gateway. It checks that Content-Type names JSON, turns body
 * buffering failures into HTTP refusals, and reads a JSON body into a protobuf record. Each
 * failure becomes a plain-text response with a status: 415 for a wrong media type, 413 or 400 for
 * buffering, and 422 or 400 for JSON. An empty Taken means the step passed.
 */
#include "gateway/body.hpp"

#include <string>

#include "proto/json_reader.hpp"
#include "utils/ascii.hpp"

namespace qel_api_gateway {

namespace {

using qel_api_proto::json::JsonReadError;
using qel_api_utils::ascii_equals_ignore_case;
using qel_api_utils::ascii_is_digit;
using qel_api_utils::ascii_lower;

http::Response refusal(unsigned status, std::string text) {
    return http::Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// tchar of RFC 9110: the characters of a token.
bool is_tchar(char c) {
    // ascii_lower folds the letter so that one range test covers both cases.
    if (ascii_is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Reads a token at the front of `text`; empty when there is none.
std::string_view take_token(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && is_tchar(text[n])) ++n;
    const std::string_view token = text.substr(0, n);
    text.remove_prefix(n);
    return token;
}

void skip_ows(std::string_view& text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
}

// A quoted-string at the front of `text` (which starts with the quote).
bool take_quoted(std::string_view& text) {
    // Starts at 1 to skip the opening quote, and a backslash skips the next character so that an
    // escaped quote does not end the string; with no closing quote, text is left untouched and
    // false is returned.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;  // quoted-pair: any printable character or tab follows
            continue;
        }
        if (text[i] == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// media-type = type "/" subtype *( OWS ";" OWS [ parameter ] ), with
// parameter = token "=" ( token / quoted-string ); surrounding blanks allowed.
// Yields the type and subtype.
bool parse_media_type(std::string_view text, std::string_view& type, std::string_view& subtype) {
    skip_ows(text);
    type = take_token(text);
    // A missing slash is rejected, and so is a blank around it, since the token stops there:
    // "application /json" fails because the front is a space.
    if (type.empty() || text.empty() || text.front() != '/') return false;
    text.remove_prefix(1);
    subtype = take_token(text);
    if (subtype.empty()) return false;
    for (;;) {
        skip_ows(text);
        if (text.empty()) return true;
        if (text.front() != ';') return false;
        text.remove_prefix(1);
        skip_ows(text);
        // Empty parameters, as in "application/json;;charset=utf-8" or a trailing ";", are
        // accepted and skipped.
        if (text.empty() || text.front() == ';') continue;
        if (take_token(text).empty() || text.empty() || text.front() != '=') return false;
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '"') {
            if (!take_quoted(text)) return false;
        } else if (take_token(text).empty()) {
            return false;
        }
    }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters and non-ASCII bytes other than tab reject the value before any
        // parsing.
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    std::string_view type;
    std::string_view subtype;
    if (!parse_media_type(value, type, subtype)) return false;
    if (!ascii_equals_ignore_case(type, "application")) return false;
    if (ascii_equals_ignore_case(subtype, "json")) return true;
    // Structured suffixes count: for "problem+json", rfind finds the last '+' and leaves "json".
    const auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && ascii_equals_ignore_case(subtype.substr(plus + 1), "json");
}

Taken accept_content_type(const http::Request& request) {
    const std::string* value = request.header("content-type");
    // A missing header is refused the same way as a wrong one.
    if (value && is_json_content_type(*value)) return {};
    return refusal(415, "Expected request with `Content-Type: application/json`");
}

http::Response refuse_body(const http::BodyError& error) {
    if (error.kind == http::BodyError::Kind::TooLarge) {
        return refusal(413, "Failed to buffer the request body: length limit exceeded");
    }
    return refusal(400, "Failed to buffer the request body: " + error.text);
}

Taken read_json_body(std::string_view body, google::protobuf::Message& record) {
    const auto read = qel_api_proto::json::read_request(body, record);
    if (read.ok()) return {};
    const JsonReadError& fault = read.error();
    // Kind::Data gets 422 with the deserialize text, and every other kind is reported as a JSON
    // parse failure with 400.
    if (fault.kind == JsonReadError::Kind::Data) {
        return refusal(422, "Failed to deserialize the JSON body into the target type: " + fault.text());
    }
    return refusal(400, "Failed to parse the request body as JSON: " + fault.text());
}

}  // namespace qel_api_gateway
