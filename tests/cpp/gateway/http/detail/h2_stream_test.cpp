// A stream's body as its handler reads it, driven through the session by an
// nghttp2 client in memory: flow control while nobody reads, resets and
// trailers.

#include <gtest/gtest.h>

#include <string>

#include "cpp/gateway/http/detail/h2_memory_client.hpp"

namespace qel_http_test {
namespace {

class H2StreamTest : public H2Exchange {};

// A body nobody has asked for yet holds one stream window, no more.
TEST_F(H2StreamTest, UnreadBodyIsHeldToOneWindow) {
    const auto stream = client_.open("POST", "/gate", {}, false);
    client_.send_data(stream, std::string(200'000, 'x'), true);
    exchange();
    EXPECT_EQ(client_.unsent(stream), 200'000u - 65'535u);
}

TEST_F(H2StreamTest, ResetWhileTheBodyIsReadFailsTheRead) {
    const auto stream = client_.open("POST", "/body", {}, false);
    client_.send_data(stream, "0123456789", false);
    exchange();
    client_.reset(stream);
    exchange();
    EXPECT_EQ(events_->wait_body_outcome(1), "failed");
    EXPECT_EQ(client_.status(stream), "");
}

TEST_F(H2StreamTest, TrailersEndTheBody) {
    const auto stream = client_.open("POST", "/body", {}, false);
    client_.send_data(stream, "abc", false);
    exchange();  // nghttp2 would send queued trailers ahead of the DATA
    client_.trailer(stream);
    exchange();
    EXPECT_EQ(client_.status(stream), "200");
    EXPECT_EQ(client_.body(stream), "read 3");
}

}  // namespace
}  // namespace qel_http_test
