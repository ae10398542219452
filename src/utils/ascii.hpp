#pragma once
// ASCII-only text helpers: protocol tokens, level names, type names and
// header values are ASCII, and the process's locale must play no part in
// how they compare.

#include <string>
#include <string_view>

namespace qel_api_utils {

constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal after lowering A-Z on both sides.
bool ascii_equals_ignore_case(std::string_view a, std::string_view b);

// `text` without leading and trailing " \t\n\r\f\v".
std::string_view ascii_trim(std::string_view text);

}  // namespace qel_api_utils
