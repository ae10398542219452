// The HTTP/1.1 request head parser on arbitrary bytes.
// Properties: it never reads past the bytes it is given; a head it accepts
// is HTTP/1.0 or 1.1, its path stops before any '?', and its header names
// are lower case, as every handler matches them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "gateway/http/detail/h1_head.hpp"

namespace {

bool has_upper_case(std::string_view text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto head = qel_api_gateway::http::detail::parse_request_head(bytes);
    if (!head.ok()) {
        QEL_FUZZ_CHECK(!head.error().text.empty());
        return 0;
    }
    QEL_FUZZ_CHECK(head->version == 10 || head->version == 11);
    QEL_FUZZ_CHECK(!head->request.method.empty());
    QEL_FUZZ_CHECK(head->request.path.find('?') == std::string::npos);
    for (const auto& field : head->request.headers) QEL_FUZZ_CHECK(!has_upper_case(field.name));
    // A declared body is announced as one.
    if (head->content_length && *head->content_length > 0) QEL_FUZZ_CHECK(head->has_body);
    return 0;
}
