// The accept loop, the listener and the choice of protocol by a connection's
// first bytes; what both protocols do with a failing application.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "cpp/gateway/http/http_test_support.hpp"
#include "support/log_lines.hpp"
#include "support/recording_sink.hpp"

namespace qel_http_test {
namespace {

using qel_test_support::take_log_lines;
namespace http = qel_api_gateway::http;

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { qel_test_support::RecordingSink::installed().clear(); }
};

// Port 0 lets the system pick a free port. The second listen then asks for the exact endpoint the
// first one holds. While `first` is alive, that bind must fail.
TEST_F(HttpServerTest, ListenRefusesAPortInUse) {
    asio::io_context io;
    auto first = http::listen(io.get_executor(), {asio::ip::address_v6::loopback(), 0});
    ASSERT_TRUE(first.ok()) << first.error().text;
    // `local_endpoint()` carries the port the system actually chose, not the 0 that was requested.
    auto second = http::listen(io.get_executor(), first->local_endpoint());
    ASSERT_FALSE(second.ok());
    // The error text has the shape "<system message> (os error N)". Other tests in this file
    // expect the same shape.
    EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
}

TEST_F(HttpServerTest, AcceptFailureEndsServeWithTheSystemText) {
    auto runtime = std::move(*qel_api_utils::runtime::Runtime::create(1));
    asio::ip::tcp::acceptor acceptor(runtime->executor());
    acceptor.open(asio::ip::tcp::v6());
    // Without `listen`, every accept on this acceptor fails at once. `serve` therefore gets a
    // system error on its first accept instead of a connection.
    acceptor.bind({asio::ip::address_v6::loopback(), 0});  // bound, never listening
    // `run` drives the `serve` coroutine on the runtime until it finishes. A failing accept here
    // must end `serve` with an error rather than retry forever.
    const auto result = qel_test_support::run(*runtime, http::serve(std::move(acceptor), test_handler({})));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Invalid argument (os error 22)");
}

// With no descriptor left, accepting fails; the server says so once, rests,
// and serves the waiting connection once descriptors are back.
TEST_F(HttpServerTest, RunningOutOfDescriptorsPausesAccepting) {
#ifdef QEL_SANITIZED
    GTEST_SKIP() << "takes every file descriptor, and the sanitizer runtime needs some for its own checks";
#endif
    TestServer server;
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    // The client socket is opened before the limit is lowered, so it already owns its descriptor.
    // `connect` then needs no new one.
    client.open(asio::ip::tcp::v6());

    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
    // `dup` returns the lowest unused descriptor number, and closing it frees that number again.
    // With descriptors 0..9 in use, `dup` gives 10. A soft limit of 10 then allows only 0..9, so
    // the server's next accept has no descriptor to use.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit exhausted = normal;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    auto& sink = qel_test_support::RecordingSink::installed();
    // This hook is what ends the pause. When the server writes its "http" line, the limit goes
    // back up, and the next accept attempt can succeed. Without it, the read below would wait
    // forever.
    sink.on_line([normal](const qel_test_support::LogLine& line) {
        if (line.target == "http") ::setrlimit(RLIMIT_NOFILE, &normal);
    });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    // The kernel completes the TCP handshake into the listen backlog even while the server cannot
    // accept. The connection waits there.
    client.connect({asio::ip::address_v6::loopback(), server.port()});
    asio::write(client, asio::buffer(std::string_view("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code ec;
    // The read runs until the server closes, which `Connection: close` asks for. The error code is
    // captured rather than thrown, so the check below can assert on it.
    asio::read(client, asio::dynamic_buffer(reply), ec);
    ::setrlimit(RLIMIT_NOFILE, &normal);

    // `eof` shows the connection ended cleanly after the full reply, not through a reset.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    // Only one line is expected, however many times accept may have failed during the pause.
    EXPECT_EQ(take_log_lines("http"), std::vector<std::string>{"accept failed: Too many open files (os error 24)"});
}

TEST_F(HttpServerTest, FirstBytesChooseTheProtocol) {
    TestServer server;
    {
        SCOPED_TRACE("preface in pieces");
        RawClient client(server.port());
        // The preface is split across two writes. The server must keep reading until it has enough
        // bytes to decide, not choose on the first segment.
        client.send("PRI * HTTP/2.0\r\n");
        client.send("\r\nSM\r\n\r\n");
        // Nine bytes are one HTTP/2 frame header. Byte 3 is the frame type, and bytes 5 to 8 are
        // the stream identifier.
        const std::string frame = client.read_bytes(9);
        EXPECT_EQ(static_cast<int>(frame[3]), 0x4) << "a SETTINGS frame";
        EXPECT_EQ(frame.substr(5, 4), std::string(4, '\0')) << "on stream 0";
    }
    {
        SCOPED_TRACE("close to the preface");
        RawClient client(server.port());
        // This line differs from the preface only in its version. It must be parsed as an ordinary
        // HTTP/1.1 request, which the test handler answers with 404.
        client.send("PRI * HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.read_response().status, 404u) << "answered as HTTP/1.1";
    }
    {
        SCOPED_TRACE("part of the preface, then gone");
        RawClient client(server.port());
        client.send("PRI * HTTP/2.0\r\n\r\nSM");
        // Half-closing mid-preface leaves the server with an incomplete preface and no more input.
        // It must close the connection without writing anything.
        client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        std::string rest;
        EXPECT_TRUE(client.read_to_end(&rest));
        EXPECT_EQ(rest, "");
    }
    // None of the three cases, including the abandoned preface, may produce a log line.
    EXPECT_TRUE(take_log_lines("http").empty());
}

// An exception escaping the application, or a status that cannot end a
// request, is the application's fault: 500, and one line.
TEST_F(HttpServerTest, AFailingApplicationIsA500AndOneErrorLine) {
    struct Row {
        const char* path;
        const char* line;
    };
    const Row rows[] = {
        {"/throw", "request handler failed: boom"},
        {"/interim", "request handler answered with status 101"},
    };
    TestServer server;
    for (const auto& row : rows) {
        // Each row runs over both protocols, to check that each one maps the failure to the same
        // 500 and the same line.
        for (bool h2 : {false, true}) {
            SCOPED_TRACE(fmt::format("{} over {}", row.path, h2 ? "HTTP/2" : "HTTP/1.1"));
            // `-i` puts the status line and headers into curl's output, which `reply()` parses.
            // `-g` keeps curl from treating brackets or braces in the URL as patterns.
            std::vector<std::string> args{"-i", "-g", server.url(row.path)};
            // `--http2-prior-knowledge` makes curl open with the HTTP/2 preface over cleartext.
            // That is the path the preface test above takes.
            if (h2) args.insert(args.begin(), "--http2-prior-knowledge");
            const auto run = curl(args);
            // Without `-f`, curl exits 0 even on an HTTP 500. A nonzero exit here means the
            // transfer itself failed.
            ASSERT_EQ(run.exit_code, 0) << run.err;
            const auto reply = run.reply();
            EXPECT_EQ(reply.status, 500u);
            EXPECT_EQ(reply.body, "");
            // The 500 must carry an explicit `content-length: 0`, not just an empty body.
            // Dereferencing assumes the header is present.
            EXPECT_EQ(*reply.header("content-length"), "0");
            EXPECT_EQ(take_log_lines("http"), std::vector<std::string>{row.line});
        }
    }
}

// Teardown destroys connections wherever they are: a handler waiting, a body
// half read, an HTTP/2 stream open, a client that said nothing.
TEST_F(HttpServerTest, TeardownEndsConnectionsInFlight) {
    // The server is held in a `unique_ptr` so it can be destroyed while the clients below still
    // hold open connections.
    auto server = std::make_unique<TestServer>();
    RawClient waiting(server->port());
    waiting.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient reading(server->port());
    // With `Expect: 100-continue`, the server sends "HTTP/1.1 100 Continue\r\n\r\n" once the
    // handler starts reading. That is 8 + 1 + 3 + 1 + 8 + 2 + 2 = 25 bytes, read on the next line.
    reading.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    reading.read_bytes(25);  // "100 Continue": the handler reads
    // Only 5 of the declared 10 body bytes are sent, so the handler is left blocked mid-body.
    reading.send("01234");
    RawClient h2(server->port());
    h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    // Reading the header of the server's first frame shows that the HTTP/2 session is up before
    // teardown.
    h2.read_bytes(9);  // the session's SETTINGS
    RawClient silent(server->port());
    // Teardown must not start before the /gate handler is actually held. Otherwise the "handler
    // waiting" case would not be tested.
    ASSERT_TRUE(server->events().wait_at_gate(1));
    // Destroying the server has to close every one of the four connections. If any stayed open,
    // the reads below would never return.
    server.reset();
    for (RawClient* client : {&waiting, &reading, &h2, &silent}) {
        std::string rest;
        // The result is ignored. What matters is that `read_to_end` returns, which happens only
        // once the server has closed that socket.
        client->read_to_end(&rest);
    }
    // Ending connections through teardown counts as normal and must not log.
    EXPECT_TRUE(take_log_lines("http").empty());
}

}  // namespace
}  // namespace qel_http_test
