#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel_api_utils {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the code point starting at text[pos] of a valid UTF-8 text and
// advances pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qel_api_utils
