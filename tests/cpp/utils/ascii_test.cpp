/*
 * Checks the ASCII helpers: lowering changes only A to Z, comparison ignores case only for
 * letters, and trimming strips blanks from both ends but keeps inner spaces.
 */
#include "utils/ascii.hpp"

#include <gtest/gtest.h>

namespace {

using qel_api_utils::ascii_equals_ignore_case;
using qel_api_utils::ascii_lower;
using qel_api_utils::ascii_trim;

TEST(Ascii, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("LocalHost:80"), "localhost:80");
    // Non-ASCII bytes (here UTF-8 "Ж") are not letters to this helper.
    EXPECT_EQ(ascii_lower("\xD0\x96Z@[`{"), "\xD0\x96z@[`{");
}

TEST(Ascii, EqualsIgnoringOnlyTheCaseOfLetters) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"INFO", "info", true},  {"Trace", "tRACE", true}, {"info", "infos", false},
        {"@", "`", false},       {"[", "{", false},        {"", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(ascii_equals_ignore_case(row.a, row.b), row.equal);
    }
}

TEST(Ascii, TrimsBlanksAtBothEnds) {
    EXPECT_EQ(ascii_trim(" \t\r\n\f\vname = info \n"), "name = info");
    EXPECT_EQ(ascii_trim(" \t "), "");
    EXPECT_EQ(ascii_trim("a b"), "a b");
}

}  // namespace
