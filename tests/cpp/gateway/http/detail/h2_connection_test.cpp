// Cleartext HTTP/2 (prior knowledge) through the real server, with curl.

#include <gtest/gtest.h>

#include "cpp/gateway/http/http_test_support.hpp"
#include "support/log_lines.hpp"
#include "support/recording_sink.hpp"

namespace qel_http_test {
namespace {

using qel_test_support::take_log_lines;

class Http2Test : public ::testing::Test {
protected:
    void SetUp() override { qel_test_support::RecordingSink::installed().clear(); }
    void TearDown() override { EXPECT_TRUE(take_log_lines("http").empty()); }

    ProgramRun h2(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
        args.insert(args.begin(), {"--http2-prior-knowledge", "-g"});
        return curl(args, stdin_path);
    }

    TestServer server_;
};

TEST_F(Http2Test, GetPostAndHeadAreServedWithLengthAndDate) {
    auto get = h2({"-i", "-H", "X-Mixed-Case: Some Value", server_.url("/echo?q=1")});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    const auto reply = get.reply();
    EXPECT_EQ(reply.status_line, "HTTP/2 200 ");
    EXPECT_EQ(reply.body.substr(0, 22), "method GET\npath /echo\n");
    EXPECT_NE(reply.body.find("\nx-mixed-case: Some Value\n"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("\n:"), std::string::npos) << "pseudo-headers are not request fields";
    EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
    EXPECT_NE(reply.header("date"), nullptr);

    auto post = h2({"-i", "--data-binary", "hello", server_.url("/body")});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_EQ(post.reply().body, "read 5");

    auto empty = h2({"-i", server_.url("/empty")});
    EXPECT_EQ(*empty.reply().header("content-length"), "0");

    auto head = h2({"-i", "-I", "-w", "%{size_download}", server_.url("/big")});
    ASSERT_EQ(head.exit_code, 0) << head.err;
    EXPECT_EQ(head.reply().status, 200u);
    EXPECT_EQ(*head.reply().header("content-length"), std::to_string(kBigSize));
    EXPECT_EQ(head.reply().body, "0") << "no DATA for HEAD";
}

TEST_F(Http2Test, BodyLimitHoldsWithAndWithoutContentLength) {
    struct Row {
        const char* name;
        std::size_t size;
        bool declared;
        const char* expected;
    };
    const Row rows[] = {
        {"length at the limit", kBodyLimit, true, "read 2097152"},
        {"length one past", kBodyLimit + 1, true, "too large"},
        {"undeclared at the limit", kBodyLimit, false, "read 2097152"},
        {"undeclared one past", kBodyLimit + 1, false, "too large"},
    };
    qel_test_support::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = body_file(dir, row.size);
        // Uploaded from stdin, curl cannot know the size and sends no
        // content-length.
        const auto run = row.declared ? h2({"-i", "--data-binary", "@" + file, server_.url("/body")})
                                      : h2({"-i", "-X", "POST", "-T", "-", server_.url("/body")}, file);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.reply().body, row.expected);
    }
}

// The answer goes out while the client still sends; the stream is reset only
// after the frame that ends the answer, so curl gets all of it.
TEST_F(Http2Test, EarlyAnswerReachesTheClientWhole) {
    qel_test_support::TempDir dir;
    const std::string file = body_file(dir, 3'000'000);
    for (const char* path : {"/early", "/body"}) {
        SCOPED_TRACE(path);
        for (bool declared : {true, false}) {
            const auto run = declared ? h2({"-i", "--data-binary", "@" + file, server_.url(path)})
                                      : h2({"-i", "-X", "POST", "-T", "-", server_.url(path)}, file);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.reply().status, 413u);
            EXPECT_EQ(run.reply().body, std::string(path) == "/early" ? "refused early" : "too large");
        }
    }
}

// "/gate" answers only once all three requests are inside: the streams of one
// connection must run side by side. (curl 7.88 cannot multiplex requests over
// a prior-knowledge connection; h2load can.)
TEST_F(Http2Test, StreamsOfOneConnectionRunConcurrently) {
    const auto run = run_program({"timeout", "60", "h2load", "-n", std::to_string(kGateCount), "-c", "1", "-m",
                                  std::to_string(kGateCount), server_.url("/gate")});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(fmt::format("requests: {0} total, {0} started, {0} done, {0} succeeded", kGateCount)),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(fmt::format("status codes: {} 2xx", kGateCount)), std::string::npos) << run.out;
}

// Read at once, and read slowly enough that the socket stops taking what
// the server writes, so the rest has to wait for room.
TEST_F(Http2Test, LargeResponseArrivesWhole) {
    for (const std::vector<std::string>& pace : {std::vector<std::string>{}, {"--limit-rate", "40M"}}) {
        SCOPED_TRACE(pace.empty() ? "at once" : "slowly");
        std::vector<std::string> args = pace;
        args.push_back(server_.url("/big"));
        const auto run = h2(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out == big_body());
    }
}

}  // namespace
}  // namespace qel_http_test
