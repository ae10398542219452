// The HTTP/1.1 request parser on arbitrary bytes: the head alone, then the
// whole request (a body under a small limit, chunked bodies with their
// trailer sections).
// Properties: it never reads past the bytes it is given; a head it accepts
// is HTTP/1.0 or 1.1, its path stops before any '?', and its header names
// are lower case, as every handler matches them; a refusal is 400 or 501; a
// whole request parses to the same head, and its body stays within the
// limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "gateway/http/detail/h1_body.hpp"
#include "gateway/http/detail/h1_head.hpp"

namespace {

namespace detail = qel_api_gateway::http::detail;

constexpr std::size_t kBodyLimit = 1024;

bool has_upper_case(std::string_view text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto head = detail::parse_request_head(bytes);
    const auto whole = detail::parse_request(bytes, kBodyLimit);
    if (!head.ok()) {
        QEL_FUZZ_CHECK(!head.error().text.empty());
        QEL_FUZZ_CHECK(!whole.ok());
        return 0;
    }
    QEL_FUZZ_CHECK(head->version == 10 || head->version == 11);
    QEL_FUZZ_CHECK(!head->request.method.empty());
    QEL_FUZZ_CHECK(head->request.path.find('?') == std::string::npos);
    for (const auto& field : head->request.headers) QEL_FUZZ_CHECK(!has_upper_case(field.name));
    QEL_FUZZ_CHECK(head->refusal == 0 || head->refusal == 400 || head->refusal == 501);
    // A declared body is announced as one.
    if (head->content_length && *head->content_length > 0) QEL_FUZZ_CHECK(head->has_body);

    if (!whole.ok()) {
        QEL_FUZZ_CHECK(!whole.error().text.empty());
        QEL_FUZZ_CHECK(head->has_body);
        return 0;
    }
    QEL_FUZZ_CHECK(whole->head.request.path == head->request.path);
    QEL_FUZZ_CHECK(whole->head.request.hosts == head->request.hosts);
    QEL_FUZZ_CHECK(whole->body.size() <= kBodyLimit);
    QEL_FUZZ_CHECK(whole->body.size() < size);
    if (!head->has_body) QEL_FUZZ_CHECK(whole->body.empty());
    // Only a body of its own length is taken by the length.
    if (head->content_length && head->refusal == 0) QEL_FUZZ_CHECK(whole->body.size() == *head->content_length);
    return 0;
}
