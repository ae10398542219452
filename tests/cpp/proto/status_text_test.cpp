/*
 * Checks two text helpers: status_display, which joins a numeric status code's description with an
 * optional quoted message, and debug_quoted, which wraps a string in double quotes with escapes.
 */
#include "proto/status_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StatusDisplay, CodeDescriptionAndEscapedMessage) {
    EXPECT_EQ(qel_api_proto::status_display(13, "Missing response message."),
              "code: 'Internal error', message: \"Missing response message.\"");
    // An empty message leaves out the whole message part.
    EXPECT_EQ(qel_api_proto::status_display(2, ""), "code: 'Unknown error'");
    EXPECT_EQ(qel_api_proto::status_display(0, ""), "code: 'The operation completed successfully'");
    EXPECT_EQ(qel_api_proto::status_display(16, "x"),
              "code: 'The request does not have valid authentication credentials', message: \"x\"");
    EXPECT_EQ(qel_api_proto::status_display(4, "say \"hi\"\n"),
              "code: 'Deadline expired before operation could complete', message: \"say \\\"hi\\\"\\n\"");
    // Code 99, with no description of its own, reads like code 2.
    EXPECT_EQ(qel_api_proto::status_display(99, ""), "code: 'Unknown error'");
}

TEST(DebugQuoted, Escapes) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"Привет", R"("Привет")"},
        {"\xc2\xa0", R"("\u{a0}")"},          // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},    // zero width space (format)
        {"\xe2\x80\xa8", R"("\u{2028}")"},    // line separator
        {"\xff", R"("�")"},                   // not UTF-8
        {"\xe2\x80" "a", R"("��a")"},         // one U+FFFD per byte of a cut sequence
        {"\xed\xa0\x80", R"("���")"},         // a surrogate: three bytes, three U+FFFD
    };
    // Streaming the expected text identifies the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(qel_api_proto::debug_quoted(c.in), c.out) << c.out;
    }
}

}  // namespace
