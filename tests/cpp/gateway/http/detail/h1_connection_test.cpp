// HTTP/1.1 through the real server: curl for what clients do, a raw socket
// for exact bytes (pipelining, half-sent bodies, garbage, vanishing clients).

#include <gtest/gtest.h>

#include "cpp/gateway/http/http_test_support.hpp"
#include "support/log_lines.hpp"
#include "support/recording_sink.hpp"

namespace qel_http_test {
namespace {

using qel_test_support::take_log_lines;

// Each test gets its own server, and a test fails if that server wrote any "http" log line while
// it ran.
class Http1Test : public ::testing::Test {
protected:
    // Clearing the recorded lines first leaves the TearDown check with only what this test made
    // the server log.
    void SetUp() override { qel_test_support::RecordingSink::installed().clear(); }
    // Ordinary client behaviour, however rude, is no log line of the server.
    void TearDown() override { EXPECT_TRUE(take_log_lines("http").empty()); }

    // gtest builds the fixture's members before SetUp and destroys them after TearDown, so the
    // server lives exactly as long as one test.
    TestServer server_;
};

TEST_F(Http1Test, GetPostAndHeadAreServedWithLengthAndDate) {
    // -i puts the status line and header fields into curl's output for reply() to split apart, and
    // -g turns off curl's URL globbing so brackets and braces in a URL go out as written.
    auto get = curl({"-i", "-g", "-H", "X-Mixed-Case: Some Value", server_.url("/echo?q=1&r=%2F")});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    const auto reply = get.reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    // The echo body starts with method, then path, then host, and its path line shows the query
    // already cut off; the comparison stops partway into the host line.
    EXPECT_EQ(reply.body.substr(0, 25), "method GET\npath /echo\nhos");
    // Field names reach the handler lower-cased, and the value keeps its case.
    EXPECT_NE(reply.body.find("\nx-mixed-case: Some Value\n"), std::string::npos) << reply.body;
    ASSERT_NE(reply.header("content-length"), nullptr);
    // The declared length must equal the number of body bytes curl actually received.
    EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
    EXPECT_NE(reply.header("date"), nullptr);
    EXPECT_EQ(*reply.header("content-type"), "text/plain");

    // --data-binary sends "hello" unaltered as a 5-byte POST body, and /body answers with the
    // count it read.
    auto post = curl({"-i", "-g", "--data-binary", "hello", server_.url("/body")});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_EQ(post.reply().body, "read 5");

    auto empty = curl({"-i", "-g", server_.url("/empty")});
    EXPECT_EQ(*empty.reply().header("content-length"), "0");

    // -I sends HEAD, and the length must still be that of the full /big body.
    auto head = curl({"-i", "-g", "-I", server_.url("/big")});
    ASSERT_EQ(head.exit_code, 0) << head.err;
    EXPECT_EQ(head.reply().status, 200u);
    EXPECT_EQ(*head.reply().header("content-length"), std::to_string(kBigSize));
}

// HEAD carries the length of the body it does not send: a body sent anyway
// would be read as the start of the next response.
TEST_F(Http1Test, HeadSendsNoBodyOnAKeptAliveConnection) {
    RawClient client(server_.port());
    // Both requests go out in one write, so any HEAD body the server sent would sit in front of
    // the GET answer.
    client.send("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto head = client.read_response(true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(*head.header("content-length"), std::to_string(kBigSize));
    // The second answer parses as a response, which shows that nothing followed the HEAD head.
    const auto get = client.read_response();
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body.substr(0, 22), "method GET\npath /echo\n");
}

TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    RawClient client(server_.port());
    // Three requests go out in one write, each framed differently: no body, a 3-byte
    // Content-Length body, and a chunked body of one 2-byte chunk closed by the zero-size chunk.
    client.send(
        "GET /echo?first HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
    EXPECT_EQ(client.read_response().body.substr(0, 22), "method GET\npath /echo\n");
    EXPECT_EQ(client.read_response().body, "read 3");
    // "read 2" shows that the chunked framing gave the handler only "ab" and not the chunk-size
    // lines.
    EXPECT_EQ(client.read_response().body, "read 2");
    // Still open: the next request is served on the same connection.
    client.send("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto last = client.read_response();
    EXPECT_EQ(last.status, 200u);
    // Asked to close, the server says so in its answer and then ends the connection, which
    // read_to_end waits for.
    EXPECT_EQ(*last.header("connection"), "close");
    EXPECT_TRUE(client.read_to_end());
}

TEST_F(Http1Test, BodyLimitHoldsForDeclaredAndChunkedBodies) {
    struct Row {
        const char* name;
        std::size_t size;
        bool chunked;
        const char* expected;
    };
    // Each size is sent once with a declared length and once chunked; the 2097152 in the expected
    // text is the limit itself, and one byte more must be refused.
    const Row rows[] = {
        {"length at the limit", kBodyLimit, false, "read 2097152"},
        {"length one past", kBodyLimit + 1, false, "too large"},
        {"chunked at the limit", kBodyLimit, true, "read 2097152"},
        {"chunked one past", kBodyLimit + 1, true, "too large"},
    };
    qel_test_support::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // "@path" makes curl upload the contents of the file at that path as the body.
        std::vector<std::string> args{"-i", "-g", "--data-binary", "@" + body_file(dir, row.size)};
        // With this header set, curl sends the file chunked instead of with a Content-Length.
        if (row.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        args.push_back(server_.url("/body"));
        const auto run = curl(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.reply().body, row.expected);
    }
}

TEST_F(Http1Test, ExpectContinueIsAnsweredOnlyForABodyThatIsWanted) {
    {
        SCOPED_TRACE("wanted");
        RawClient client(server_.port());
        client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        // The interim response is exactly these 25 bytes, and it arrives before the client has
        // sent any body.
        EXPECT_EQ(client.read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("abcd");
        const auto reply = client.read_response();
        EXPECT_EQ(reply.body, "read 4");
        // After a body that was read in full, the connection stays open, so no connection field is
        // sent.
        EXPECT_EQ(reply.header("connection"), nullptr);
    }
    {
        // Too large: the answer comes at once, without "100 Continue", and
        // the connection ends since the client still holds its body.
        SCOPED_TRACE("too large");
        RawClient client(server_.port());
        // 3000000 is over the 2097152 limit, so the refusal comes from the declared length alone,
        // before any body byte.
        client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
        const auto reply = client.read_response();
        EXPECT_EQ(reply.status, 413u);
        EXPECT_EQ(reply.body, "too large");
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(client.read_to_end());
    }
    {
        SCOPED_TRACE("not asked for");
        RawClient client(server_.port());
        // /early answers 413 without reading even a 10-byte body within the limit, so the client's
        // wish to continue goes unanswered.
        client.send("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
        const auto reply = client.read_response();
        EXPECT_EQ(reply.status, 413u);
        EXPECT_EQ(*reply.header("connection"), "close");
    }
}

// The client sends its whole body before it reads: the early answer must
// survive the unread body (no reset under it), and the connection then ends.
TEST_F(Http1Test, EarlyAnswerSurvivesABodyStillArriving) {
    RawClient client(server_.port());
    // The 3,000,000 bytes are over the body limit, and all of them are written before the client
    // reads anything.
    const std::size_t size = 3'000'000;
    client.send(fmt::format("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size) +
                std::string(size, 'x'));
    const auto reply = client.read_response();
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "refused early");
    EXPECT_EQ(*reply.header("connection"), "close");
    // After the early answer, the server ends the connection instead of reading the rest as a
    // request.
    EXPECT_TRUE(client.read_to_end());
}

TEST_F(Http1Test, HalfSentBodyFailsTheReadAndTheServerGoesOn) {
    {
        RawClient client(server_.port());
        // The head declares 100 body bytes, but only 10 follow.
        client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
        // Shutting down the send side ends the stream with 90 declared bytes never sent.
        client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        // The handler's body read ends as "failed" instead of waiting for bytes that cannot come.
        EXPECT_EQ(server_.events().wait_body_outcome(1), "failed");
    }
    // A new connection is served as usual after the failed one.
    const auto after = curl({"-i", "-g", server_.url("/empty")});
    EXPECT_EQ(after.reply().status, 200u);
}

// A client that closes or resets its connection after its whole request
// arrived has gone: the handler's client_gone stops while it runs.
TEST_F(Http1Test, ClientLeavingAfterItsRequestAbandonsTheHandler) {
    struct Row {
        const char* name;
        const char* request;
        bool reset;
    };
    const Row rows[] = {
        {"GET, closed", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET, reset", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"declared body, closed", "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", false},
        {"chunked body, reset",
         "POST /hold HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true},
    };
    // Marks build up across rows, two per row, and the second mark of each row must be
    // "abandoned".
    std::size_t marks = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server_.port());
        client.send(row.request);
        // Waiting for the handler's first mark ensures the client leaves only after its whole
        // request has arrived and the handler is running.
        ASSERT_TRUE(server_.events().wait_hold_marks(marks + 1));
        // Linger on with a zero timeout makes close reset the connection instead of closing it in
        // order.
        if (row.reset) client.socket().set_option(asio::socket_base::linger(true, 0));
        client.close();
        ASSERT_TRUE(server_.events().wait_hold_marks(marks + 2));
        EXPECT_EQ(server_.events().hold_marks().back(), "abandoned");
        marks += 2;
    }
}

TEST_F(Http1Test, MalformedHeadsAreRefusedAndTheConnectionEnds) {
    struct Row {
        const char* name;
        std::string bytes;
        unsigned status;
    };
    const Row rows[] = {
        {"binary garbage", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server_.port());
        client.send(row.bytes);
        const auto reply = client.read_response();
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(client.read_to_end());
    }
}

// Framing the server cannot trust ends the connection after an empty answer:
// the bytes after the head are never read as a request of their own.
TEST_F(Http1Test, UntrustedFramingIsRefusedAndTheConnectionEnds) {
    struct Row {
        const char* name;
        std::string fields;
        unsigned status;
    };
    // A complete request is placed where a body would be, and it must never be answered as a
    // request of its own.
    const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // The declared length is exactly the size of the appended request, so wherever Content-Length
    // is honoured, those bytes are only a body.
    const std::string length = fmt::format("Content-Length: {}\r\n", smuggled.size());
    const Row rows[] = {
        {"two host fields", "Host: localhost\r\nHost: evil.test\r\n" + length, 400},
        {"chunked, then gzip", "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
        {"not chunked, with a length", "Host: x\r\nTransfer-Encoding: xchunked\r\n" + length, 400},
        {"not chunked", "Host: x\r\nTransfer-Encoding: xchunked\r\n", 400},
        {"length beside chunked", "Host: x\r\n" + length + "Transfer-Encoding: chunked\r\n", 400},
        {"gzip, then chunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server_.port());
        client.send("POST /body HTTP/1.1\r\n" + row.fields + "\r\n" + smuggled);
        const auto reply = client.read_response();
        EXPECT_EQ(reply.status, row.status);
        // The refusal carries an empty body.
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(*reply.header("connection"), "close");
        std::string rest;
        // rest holds whatever came after the answer, and it must be empty: the appended request
        // got no response.
        EXPECT_TRUE(client.read_to_end(&rest));
        EXPECT_EQ(rest, "");
    }
}

// Trailer fields are read and dropped; the trailer section counts against
// the head limit, and a body that cannot be read is answered before the
// connection ends.
TEST_F(Http1Test, TrailersAreBoundedByTheHeadLimit) {
    struct Row {
        const char* name;
        std::string trailers;
        std::string body;  // what the application answered
    };
    std::string many;
    while (many.size() < 8 * 1024 * 1024) many += "X-Trailer: " + std::string(100, 't') + "\r\n";
    const Row rows[] = {
        {"a few", "X-Sum: 1\r\nX-More: 2\r\n", "read 2"},
        {"8 MiB of them", many, "failed: header limit exceeded"},
        {"one field of 70 KB", "X-Big: " + std::string(70'000, 'b') + "\r\n", "failed: header limit exceeded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server_.port());
        // The chunked body is "ab"; after the zero-size chunk come the trailers and the blank line
        // that ends them, then a second request on the same connection.
        client.send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n" +
                    row.trailers + "\r\nGET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto reply = client.read_response();
        // When the body cannot be read, the handler puts the read error into its answer, which the
        // server sends as a 400.
        EXPECT_EQ(reply.body, row.body);
        // The following GET is served on the same connection only when the trailers were accepted.
        if (reply.status == 200) {
            EXPECT_EQ(client.read_response().status, 200u);
            continue;
        }
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(client.read_to_end());
    }
    // The server keeps serving new connections after the refused trailers.
    EXPECT_EQ(curl({"-i", "-g", server_.url("/empty")}).reply().status, 200u);
}

TEST_F(Http1Test, AbsoluteFormTargetIsServedByItsPathAndNamesTheHost) {
    RawClient client(server_.port());
    // The target's authority is an IPv6 literal with a port, written in brackets.
    const std::string authority = fmt::format("[::1]:{}", server_.port());
    // The Host field names a different host, but the authority in the target is what the handler
    // sees.
    client.send("GET http://" + authority + "/echo?q=1 HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
    const auto reply = client.read_response();
    EXPECT_EQ(reply.status, 200u);
    // The path drops the scheme, the authority and the query, and the host line holds the
    // authority from the target.
    const std::string expected = "method GET\npath /echo\nhost " + authority + "\n";
    EXPECT_EQ(reply.body.substr(0, expected.size()), expected);
}

TEST_F(Http1Test, UpgradeToH2cIsIgnored) {
    // --http2 on a cleartext URL makes curl ask for an upgrade to h2c, and the answer must still
    // come over HTTP/1.1.
    const auto run = curl({"-i", "-g", "--http2", server_.url("/echo")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto reply = run.reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    // The upgrade request reaches the handler as an ordinary field.
    EXPECT_NE(reply.body.find("\nupgrade: h2c\n"), std::string::npos) << reply.body;
}

// Read at once, and read slowly enough that the socket stops taking what
// the server writes, so the rest has to wait for room.
TEST_F(Http1Test, LargeResponseArrivesWhole) {
    // There are two runs: one without a rate limit, and one where curl's --limit-rate caps its
    // reading speed.
    for (const std::vector<std::string>& pace : {std::vector<std::string>{}, {"--limit-rate", "40M"}}) {
        SCOPED_TRACE(pace.empty() ? "at once" : "slowly");
        std::vector<std::string> args = pace;
        args.insert(args.end(), {"-g", server_.url("/big")});
        const auto run = curl(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both large bodies.
        EXPECT_TRUE(run.out == big_body());
    }
}

TEST_F(Http1Test, VanishingClientsLeaveTheServerServing) {
    {
        RawClient reader(server_.port());
        reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        // The reader takes 100 bytes of the large answer and then leaves when its scope ends,
        // while the server is still writing.
        reader.read_bytes(100);
    }
    {
        RawClient partial(server_.port());
        // This client leaves partway through a field name, with its head never completed.
        partial.send("GET /echo HTTP/1.1\r\nHo");
    }
    {
        // This client connects, sends nothing and closes.
        RawClient silent(server_.port());
    }
    // After all three clients have gone, a new request is still answered.
    const auto run = curl({"-i", "-g", server_.url("/empty")});
    EXPECT_EQ(run.reply().status, 200u);
}

}  // namespace
}  // namespace qel_http_test
