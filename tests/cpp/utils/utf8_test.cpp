/*
 * Checks utf8_sequence, which reads one sequence at a given offset and reports its length and
 * whether it is valid. It also checks is_valid_utf8, which accepts a whole text only when every
 * sequence in it is valid.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/utf8.hpp"

using qel_api_utils::is_valid_utf8;
using qel_api_utils::utf8_sequence;

// For an invalid sequence, the length is the number of bytes taken before the fault. A bad lead
// byte counts 1, and "cut short by ascii" counts 3, because the ASCII byte is not taken.
TEST(Utf8Sequence, ValidLengthsAndMaximalSubparts) {
    struct Row {
        const char* name;
        std::string_view text;
        std::size_t length;
        bool valid;
    } rows[] = {
        {"ascii", "A", 1, true},
        {"two bytes", "\xC3\xA9", 2, true},
        {"three bytes", "\xE2\x82\xAC", 3, true},
        {"four bytes", "\xF0\x9F\x98\x80", 4, true},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, true},
        {"lone continuation byte", "\x80", 1, false},
        {"overlong two-byte lead", "\xC0\xAF", 1, false},
        {"byte never in UTF-8", "\xFF", 1, false},
        {"lead above U+10FFFF", "\xF5\x80\x80\x80", 1, false},
        {"overlong three bytes", "\xE0\x80\x80", 1, false},
        {"surrogate", "\xED\xA0\x80", 1, false},
        {"overlong four bytes", "\xF0\x80\x80\x80", 1, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
        {"cut short by the end", "\xE2\x82", 2, false},
        {"cut short by ascii", "\xF0\x9F\x98" "A", 3, false},
        {"bad third byte", "\xE2\x82\xC0", 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto seq = utf8_sequence(row.text, 0);
        EXPECT_EQ(seq.length, row.length);
        EXPECT_EQ(seq.valid, row.valid);
        // Each row holds at most one sequence, so the whole text is valid only if that sequence is
        // valid and spans every byte.
        EXPECT_EQ(is_valid_utf8(row.text), row.valid && row.length == row.text.size());
    }
    // A sequence is read where it starts, not from the text's start.
    const auto later = utf8_sequence("ab\xE2\x82\xAC", 2);
    EXPECT_EQ(later.length, 3u);
    EXPECT_TRUE(later.valid);
}

TEST(Utf8Sequence, AWholeTextIsValidOnlyIfEverySequenceIs) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("Привет, \xF0\x9F\x98\x80!"));
    EXPECT_FALSE(is_valid_utf8("Привет\xD0"));  // the last letter cut in half
    // The explicit length 3 keeps the embedded NUL, which is accepted, so the rejection comes from
    // the byte after it.
    EXPECT_FALSE(is_valid_utf8(std::string_view("a\0\x80", 3)));
}
