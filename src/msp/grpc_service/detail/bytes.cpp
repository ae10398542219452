/*
 * Decodes bytes as UTF-8, copying each valid sequence whole and writing U+FFFD's three bytes for
 * each invalid one.
 */
#include "msp/grpc_service/detail/bytes.hpp"

#include <string_view>

#include "utils/utf8.hpp"

namespace qel_api_msp::grpc_service::detail {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(ByteView b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    std::string out;
    // Sized for the case where every byte is kept, the usual output size.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto seq = qel_api_utils::utf8_sequence(text, i);
        if (seq.valid) {
            out.append(text.substr(i, seq.length));
        } else {
            out += kReplacement;
        }
        // Steps by the length utf8_sequence reports, whether or not the sequence was valid.
        i += seq.length;
    }
    return out;
}

}  // namespace qel_api_msp::grpc_service::detail
