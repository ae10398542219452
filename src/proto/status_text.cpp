/*
 * Builds the system's text forms of gRPC statuses. A code is looked up in a fixed table of
 * descriptions, and a message is appended in a quoted debug form where each code point is either
 * escaped or copied as UTF-8. status_display joins the two, and status_error wraps that text in an
 * Error that keeps the original code.
 */
#include "proto/status_text.hpp"

#include <fmt/format.h>

#include "proto/detail/printable.hpp"
#include "utils/utf8.hpp"

namespace qel_api_proto {
namespace {

// Indexed by gRPC status code, 0 through 16, so the order must follow the code numbering. Index 2
// doubles as the fallback for codes outside the table.
constexpr std::string_view kDescriptions[] = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

void append_escaped_code_point(std::string& out, char32_t cp) {
    switch (cp) {
        case U'"': out += "\\\""; return;
        case U'\\': out += "\\\\"; return;
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    if (detail::is_printable(cp)) {
        qel_api_utils::append_utf8(out, cp);
    } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
}

}  // namespace

std::string_view code_description(int code) {
    // A code of -1 or 17 reads as "Unknown error".
    if (code < 0 || code >= static_cast<int>(std::size(kDescriptions))) return kDescriptions[2];
    return kDescriptions[code];
}

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One U+FFFD for every byte that starts no valid sequence (not one
        // per maximal subpart, as a lossy decoder would write).
        if (!qel_api_utils::utf8_sequence(text, pos).valid) {
            append_escaped_code_point(out, U'\uFFFD');
            // Only the one offending byte is passed over, so that decoding resumes at the very
            // next byte.
            ++pos;
            continue;
        }
        append_escaped_code_point(out, qel_api_utils::next_code_point(text, pos));
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

// With code 13 and message "x" the result is code: 'Internal error', message: "x". An empty
// message drops the whole message part.
std::string status_display(int code, std::string_view message) {
    std::string out = fmt::format("code: '{}'", code_description(code));
    if (!message.empty()) {
        out += ", message: ";
        append_debug_quoted(out, message);
    }
    return out;
}

qel_api_utils::Error status_error(const qel_api_utils::Error& status) {
    // The code is kept, and only the text is rebuilt from it.
    return qel_api_utils::Error{status.code, status_display(status.code, status.text)};
}

}  // namespace qel_api_proto
