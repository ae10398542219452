#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel_api_utils {

// The UTF-8 sequence starting at text[pos] (pos < text.size()), read
// strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
// Valid: `length` is the sequence's length. Not valid: `length` is the
// length of its maximal subpart (at least 1), the bytes a lossy decoder
// replaces with one U+FFFD.
struct Utf8Sequence {
    std::size_t length = 0;
    bool valid = false;
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos);

// Strict UTF-8: every sequence of the text is valid.
bool is_valid_utf8(std::string_view text);

// Decodes the code point starting at text[pos] of a valid UTF-8 text and
// advances pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qel_api_utils
