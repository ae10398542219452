#pragma once
// The system's text forms of gRPC statuses and the debug form of texts.

#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace qel_api_proto {

// The fixed description of a gRPC status code ("Internal error" for 13);
// codes outside 0..16 read as Unknown.
std::string_view code_description(int code);

// "code: '<description>'" followed by ", message: \"<escaped>\"" when the
// message is not empty. This is how a gRPC status passed on unchanged is shown
// in the system's log lines and error texts.
std::string status_display(int code, std::string_view message);
inline std::string status_display(qel_api_utils::ErrorCode code, std::string_view message) {
    return status_display(static_cast<int>(code), message);
}

// A status a call returned, as the error of the task that gives up on it:
// the same code, the status text as its text.
qel_api_utils::Error status_error(const qel_api_utils::Error& status);

// Appends `text` in its debug form, quotes included: \" \\ \t \r \n \0 as
// escapes, other non-printable characters as \u{hex} (lower-case hex), every
// printable character, non-ASCII too, unchanged. Bytes that are not UTF-8
// show as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace qel_api_proto
