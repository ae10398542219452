#pragma once

namespace qel_api_proto::detail {

// False for the code points a debug text shows as \u{hex}: control, format,
// surrogate, private-use and unassigned characters, line and paragraph
// separators, and spaces other than U+0020.
bool is_printable(char32_t cp);

}  // namespace qel_api_proto::detail
