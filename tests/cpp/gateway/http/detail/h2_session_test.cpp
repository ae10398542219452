// The HTTP/2 session driven by bytes in memory against an nghttp2 client
// session, for what no command-line client shows: the frames' order after an
// early answer, clients that go away, oversized header blocks.

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string>
#include <vector>

#include "cpp/gateway/http/detail/h2_memory_client.hpp"

namespace qel_http_test {
namespace {

using qel_api_gateway::http::detail::H2Session;

class H2SessionTest : public H2Exchange {};

// The answer ends before the body: the client may go on sending (beyond one
// stream window, so the window is credited), and only after a grace, and
// after the frame that ended the answer, comes RST_STREAM(NO_ERROR).
TEST_F(H2SessionTest, BodyAfterAnEarlyAnswerIsTakenThenTheStreamIsReset) {
    const auto stream = client_.open("POST", "/early", {}, false);
    client_.send_data(stream, std::string(1000, 'x'), false);
    exchange();
    EXPECT_EQ(client_.status(stream), "413");
    EXPECT_EQ(client_.body(stream), "refused early");

    client_.send_data(stream, std::string(300'000, 'x'), false);
    exchange();
    EXPECT_EQ(client_.unsent(stream), 0u);

    io_.restart();
    io_.run_one();  // the grace
    exchange();
    const auto frames = client_.frames(stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
    EXPECT_EQ(frames[1].type, NGHTTP2_DATA);
    EXPECT_TRUE(frames[1].flags & NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(frames[2].type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(frames[2].error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// A reset abandons its own stream's handler, unanswered; the end of the
// connection abandons every handler still running.
TEST_F(H2SessionTest, ClientGoneAbandonsTheHandlerUnanswered) {
    const auto reset = client_.open("GET", "/hold");
    const auto kept = client_.open("POST", "/hold", {}, false);
    client_.send_data(kept, "{}", true);
    exchange();
    ASSERT_EQ(events_->hold_marks(), (std::vector<std::string>{"held", "held"}));

    client_.reset(reset);
    exchange();
    EXPECT_EQ(events_->hold_marks(), (std::vector<std::string>{"held", "held", "abandoned"}));
    EXPECT_EQ(client_.frames(reset).size(), 0u);

    session_.close();
    io_.restart();
    io_.poll();
    EXPECT_EQ(events_->hold_marks(), (std::vector<std::string>{"held", "held", "abandoned", "abandoned"}));
    EXPECT_EQ(client_.status(kept), "");
}

// A request reset within the same read that brought it never reaches the
// handler.
TEST_F(H2SessionTest, ResetArrivingWithTheRequestRunsNoHandler) {
    const auto stream = client_.open("GET", "/hold");
    client_.reset(stream);
    const auto next = client_.open("GET", "/empty");
    exchange();
    EXPECT_TRUE(events_->hold_marks().empty());
    EXPECT_EQ(client_.frames(stream).size(), 0u);
    EXPECT_EQ(client_.status(next), "200");
}

TEST_F(H2SessionTest, HeadGetsNoData) {
    const auto stream = client_.open("HEAD", "/big");
    exchange();
    const auto frames = client_.frames(stream);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
    EXPECT_TRUE(frames[0].flags & NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(client_.status(stream), "200");
}

TEST_F(H2SessionTest, OversizedHeaderBlockResetsOnlyItsStream) {
    const auto big = client_.open("GET", "/echo", {{"a", std::string(40'000, 'a')}, {"b", std::string(40'000, 'b')}});
    const auto next = client_.open("GET", "/empty");
    exchange();
    const auto frames = client_.frames(big);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(client_.status(next), "200");
}

// :authority and a host field beside it both reach the application, which
// refuses the request if either names a foreign host.
TEST_F(H2SessionTest, StreamsNameTheirHosts) {
    struct Row {
        const char* name;
        std::vector<Header> fields;
        std::string hosts;  // as the application saw them
    };
    const Row rows[] = {
        {"authority", {{":authority", "localhost:50061"}}, "host localhost:50061\n"},
        {"host field alone", {{"host", "[::1]"}}, "host [::1]\n"},
        {"authority, then a foreign host field", {{":authority", "127.0.0.1"}, {"host", "evil.test"}},
         "host 127.0.0.1\nhost evil.test\n"},
        {"foreign authority, then a host field", {{":authority", "evil.test"}, {"host", "localhost"}},
         "host evil.test\nhost localhost\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stream = client_.open("GET", "/echo", row.fields);
        exchange();
        EXPECT_EQ(client_.status(stream), "200");
        EXPECT_NE(client_.body(stream).find("/echo\n" + row.hosts), std::string::npos) << client_.body(stream);
    }
    // Two Host fields: the stream is reset before the application sees it.
    const auto twice = client_.open("GET", "/echo", {{"host", "localhost"}, {"host", "evil.test"}});
    exchange();
    const auto frames = client_.frames(twice);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(frames[0].error_code, NGHTTP2_PROTOCOL_ERROR);
}

TEST(H2SessionGarbageTest, AnythingButThePrefaceEndsTheSession) {
    asio::io_context io;
    H2Session session(io.get_executor(), std::make_shared<const qel_api_gateway::http::Handler>(test_handler({})),
                      [] {});
    EXPECT_FALSE(session.feed("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"));
}

}  // namespace
}  // namespace qel_http_test
