// The HTTP/1.1 request head as the connection sees it, parsed from memory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/http/detail/h1_head.hpp"

namespace qel_api_gateway::http::detail {
namespace {

TEST(HttpHeadTest, HeadsBecomeRequests) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string method;
        std::string path;
        std::vector<Header> headers;
        // With HTTP/1.1 and no Connection field, the default is to keep the connection alive.
        bool keep_alive = true;
        bool has_body = false;
        // This stays empty when no Content-Length is sent, as in the chunked row.
        std::optional<std::uint64_t> content_length;
        bool expect_continue = false;
    };
    // The query is cut at the first '?' and %2F stays encoded. A length of 0 gives has_body false,
    // a length of 3,000,000,000 parses fine because the body limit is not checked here, and
    // HTTP/1.0 without a Connection field is not kept alive and has its Expect ignored.
    const Row rows[] = {
        {"names lower-cased, query cut, path not decoded",
         "GET /a%2Fb/c?x=1?y HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: Some Value\r\n\r\n", "GET", "/a%2Fb/c",
         {{"host", "h"}, {"x-mixed-case", "Some Value"}}},
        {"declared body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "POST", "/p", {{"content-length", "5"}},
         true, true, 5},
        {"declared length far over any body limit is no head error",
         "POST /p HTTP/1.1\r\nContent-Length: 3000000000\r\n\r\n", "POST", "/p",
         {{"content-length", "3000000000"}}, true, true, 3'000'000'000},
        {"empty declared body", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/p",
         {{"content-length", "0"}}, true, false, 0},
        {"chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/p",
         {{"transfer-encoding", "chunked"}}, true, true},
        {"expect, any case", "POST /p HTTP/1.1\r\nContent-Length: 1\r\nExpect: 100-Continue\r\n\r\n", "POST", "/p",
         {{"content-length", "1"}, {"expect", "100-Continue"}}, true, true, 1, true},
        {"no expect in HTTP/1.0", "POST /p HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n", "POST",
         "/p", {{"content-length", "1"}, {"expect", "100-continue"}}, false, true, 1, false},
        {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", {{"connection", "close"}},
         false},
        {"other methods as sent", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each input is a whole head ending in the blank line.
        const auto head = parse_request_head(row.bytes);
        ASSERT_TRUE(head.ok()) << head.error().text;
        EXPECT_EQ(head->request.method, row.method);
        EXPECT_EQ(head->request.path, row.path);
        // Fields keep their order and values as sent; only the names are lower-cased.
        EXPECT_EQ(head->request.headers, row.headers);
        EXPECT_EQ(head->keep_alive, row.keep_alive);
        EXPECT_EQ(head->has_body, row.has_body);
        EXPECT_EQ(head->content_length, row.content_length);
        EXPECT_EQ(head->expect_continue, row.expect_continue);
    }
}

// Where the request is going, and framing that cannot be trusted.
TEST(HttpHeadTest, TargetsHostsAndRefusedFraming) {
    // refusal is 0 when the framing is acceptable, and otherwise the status to answer with,
    // matching the 400 and 501 answers in the connection test.
    struct Row {
        const char* name;
        std::string bytes;
        std::string path;
        std::vector<std::string> hosts;
        unsigned refusal = 0;
    };
    // get sends no Host field, and post sends Host: h.
    const std::string get = "GET /p HTTP/1.1\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
    // In absolute form, the target's authority replaces the Host field even when the scheme is in
    // capitals. With two Host fields only the first is kept, and the head is refused. Blanks,
    // empty list elements and case are ignored in codings; chunked followed by another coding, an
    // unknown coding or an empty one gets 400, while another coding before chunked gets 501, even
    // when the codings come in separate fields.
    const Row rows[] = {
        {"host field", get + "Host: [::1]:50061\r\n\r\n", "/p", {"[::1]:50061"}},
        {"no host", get + "\r\n", "/p", {}},
        {"empty host", get + "Host:\r\n\r\n", "/p", {""}},
        {"absolute form", "GET http://[::1]:50061/qel-api/x?q=1 HTTP/1.1\r\nHost: [::1]:50061\r\n\r\n",
         "/qel-api/x", {"[::1]:50061"}},
        {"absolute form names the host, not the field",
         "GET HTTP://evil.test/p HTTP/1.1\r\nHost: localhost\r\n\r\n", "/p", {"evil.test"}},
        {"absolute form without a path", "GET http://localhost?q HTTP/1.1\r\n\r\n", "/", {"localhost"}},
        {"two host fields", get + "Host: localhost\r\nHost: evil.test\r\n\r\n", "/p", {"localhost"}, 400},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", "/p", {"h"}},
        {"chunked, any case and blanks", post + "Transfer-Encoding:  , CHUNKED \r\n\r\n", "/p", {"h"}},
        {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", "/p", {"h"}, 400},
        {"not chunked, with a length", post + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\n", "/p",
         {"h"}, 400},
        {"not chunked, no length", post + "Transfer-Encoding: xchunked\r\n\r\n", "/p", {"h"}, 400},
        {"empty coding", post + "Transfer-Encoding: \r\n\r\n", "/p", {"h"}, 400},
        {"gzip, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "/p", {"h"}, 501},
        {"codings over two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         "/p", {"h"}, 501},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto head = parse_request_head(row.bytes);
        // A refusal is no parse error: the head still parses, and the refusal is recorded on it.
        ASSERT_TRUE(head.ok()) << head.error().text;
        EXPECT_EQ(head->request.path, row.path);
        EXPECT_EQ(head->request.hosts, row.hosts);
        EXPECT_EQ(head->refusal, row.refusal);
    }
}

TEST(HttpHeadTest, BrokenHeadsAreToldApartByKind) {
    struct Row {
        const char* name;
        std::string bytes;
        HeadError::Kind kind;
    };
    // Without the blank line the head is Incomplete and not Malformed. A single field of
    // kHeadLimit bytes pushes the head past the limit, and "1x" fails as a length, unlike a huge
    // but numeric one.
    const Row rows[] = {
        {"cut short", "GET / HTTP/1.1\r\nHost: h", HeadError::Kind::Incomplete},
        {"too large", "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit, 'a') + "\r\n\r\n",
         HeadError::Kind::TooLarge},
        {"not HTTP", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), HeadError::Kind::Malformed},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HeadError::Kind::Malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto head = parse_request_head(row.bytes);
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error().kind, row.kind);
    }
}

}  // namespace
}  // namespace qel_api_gateway::http::detail
