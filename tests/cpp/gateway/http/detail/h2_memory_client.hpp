/*
 * Drives the server's H2Session entirely in memory against an nghttp2 client session held by
 * MemoryClient. MemoryClient builds requests with open(), send_data(), trailer() and reset(), and
 * hands out the bytes they produce through output(). The server's replies go back in through
 * input(), and nghttp2's callbacks record each frame received, each stream's :status and its DATA
 * bytes. H2Exchange pairs one MemoryClient with a session over the test application, and
 * exchange() shuttles bytes between them until a round moves nothing. Tests therefore queue client
 * actions, call exchange(), and only then read frames(), status() or body().
 */
#pragma once
// An HTTP/2 session driven by bytes in memory against an nghttp2 client
// session, for the session's and its streams' tests: what no command-line
// client shows (the frames' order, flow control, resets, trailers).

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpp/gateway/http/http_test_support.hpp"
#include "gateway/http/detail/h2_session.hpp"
#include "support/log_lines.hpp"
#include "support/recording_sink.hpp"

namespace qel_http_test {

// The header of one frame the client received, as on_frame_recv records it; error_code is zero for
// any frame but RST_STREAM.
struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::uint32_t error_code;  // RST_STREAM
};

// A client session whose bytes go through memory. Request bodies are sent
// piece by piece with send_data(); a piece that does not end the body leaves
// the stream open.
class MemoryClient {
public:
    // Passes this object as the session's user data, so the static callbacks below can reach its
    // maps.
    MemoryClient() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // Raises to 1 MiB (1 << 20 bytes) the largest header block the client will send, so that
        // oversized blocks such as two 40,000-byte fields leave the client and reach the server.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // Queues the client's SETTINGS; they go out behind the connection preface on the first
        // output().
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~MemoryClient() { nghttp2_session_del(session_); }

    // Opens a stream; with `end` the request has no body. It names the host
    // "x" unless `fields` name one.
    std::int32_t open(const std::string& method, const std::string& path, std::vector<Header> fields = {},
                      bool end = true) {
        // A caller-given :authority or host field suppresses the default authority.
        const bool named = std::any_of(fields.begin(), fields.end(),
                                       [](const Header& f) { return f.name == ":authority" || f.name == "host"; });
        if (!named) fields.insert(fields.begin(), {":authority", "x"});
        // Inserting at the front leaves the pseudo-headers :method, :path, :scheme, then
        // :authority ahead of every regular field, an order HTTP/2 requires.
        fields.insert(fields.begin(), {{":method", method}, {":path", path}, {":scheme", "http"}});
        // The entries point into the strings of the local `fields`; nghttp2_submit_headers copies
        // them, so they only need to live through that call.
        std::vector<nghttp2_nv> nva;
        for (auto& f : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(f.name.data()),
                           reinterpret_cast<std::uint8_t*>(f.value.data()), f.name.size(), f.value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        // A stream id of -1 asks nghttp2 to open a new stream and return its id; a negative return
        // is an nghttp2 error code.
        const std::int32_t stream = nghttp2_submit_headers(
            session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
        // The stream exists once its HEADERS have been serialised.
        pending_ += output();
        return stream;
    }

    // The piece replaces any earlier one for the stream. nghttp2 keeps the entry's address as its
    // data source, which stays valid because std::map never moves its nodes. Nothing is serialised
    // until output() runs.
    void send_data(std::int32_t stream, std::string bytes, bool end) {
        auto& out = outgoing_[stream];
        out = {std::move(bytes), 0, end};
        nghttp2_data_provider provider{};
        provider.source.ptr = &out;
        provider.read_callback = read_outgoing;
        ASSERT_EQ(nghttp2_submit_data(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, &provider),
                  0);
    }

    void trailer(std::int32_t stream) {
        // The lengths 9 and 1 are those of the literals "x-trailer" and "1"; nghttp2 sends them as
        // a HEADERS frame that ends the stream.
        nghttp2_nv field{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("x-trailer")),
                         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("1")), 9, 1,
                         NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_trailer(session_, stream, &field, 1);
    }

    // CANCEL is the error code the server sees in the RST_STREAM.
    void reset(std::int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

    // Returns the HEADERS bytes that open() held back in pending_ first, so frames keep the order
    // they were submitted in. It then appends everything nghttp2 will serialise now; DATA beyond
    // the flow-control window stays queued.
    std::string output() {
        std::string out = std::move(pending_);
        pending_.clear();
        const std::uint8_t* data = nullptr;
        // mem_send returns 0 when nothing more can be sent and a negative code on error; either
        // ends the loop.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        return out;
    }

    // A short count means the client session rejected the bytes; the ASSERT ends only this
    // function, and gtest marks the test failed.
    void input(const std::string& bytes) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Bytes of the current body piece not yet sent.
    std::size_t unsent(std::int32_t stream) const {
        // at() throws for a stream that never had send_data().
        const auto& out = outgoing_.at(stream);
        return out.bytes.size() - out.sent;
    }

    // HEADERS, DATA and RST_STREAM frames received on `stream`.
    std::vector<Frame> frames(std::int32_t stream) const {
        std::vector<Frame> out;
        std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(out), [stream](const Frame& f) {
            return f.stream == stream &&
                   (f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_DATA || f.type == NGHTTP2_RST_STREAM);
        });
        return out;
    }
    // Empty when no :status arrived, for example when the stream was reset before any answer.
    std::string status(std::int32_t stream) const { return statuses_.count(stream) ? statuses_.at(stream) : ""; }
    std::string body(std::int32_t stream) const { return bodies_.count(stream) ? bodies_.at(stream) : ""; }

private:
    struct Outgoing {
        std::string bytes;
        std::size_t sent = 0;
        bool end = true;
    };

    // Copies as much of the piece as nghttp2 asks for, which is at most what flow control allows.
    // For example, a 1000-byte piece with length 16384 is copied whole in one call, and EOF is
    // set. With `end` false, NO_END_STREAM makes that last DATA frame leave the stream open for
    // the next piece.
    static ssize_t read_outgoing(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* out = static_cast<Outgoing*>(source->ptr);
        const std::size_t n = std::min(length, out->bytes.size() - out->sent);
        std::memcpy(buf, out->bytes.data() + out->sent, n);
        out->sent += n;
        if (out->sent == out->bytes.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!out->end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(n);
    }
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto* self = static_cast<MemoryClient*>(user_data);
        // The union member rst_stream is valid only for RST_STREAM frames, hence the type check.
        const std::uint32_t code = frame->hd.type == NGHTTP2_RST_STREAM ? frame->rst_stream.error_code : 0;
        self->frames_.push_back({frame->hd.type, frame->hd.flags, frame->hd.stream_id, code});
        return 0;
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
        auto* self = static_cast<MemoryClient*>(user_data);
        // Only :status is kept; other response fields, and trailers without :status, are dropped.
        if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status") {
            self->statuses_[frame->hd.stream_id].assign(reinterpret_cast<const char*>(value), value_size);
        }
        return 0;
    }
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                                  std::size_t size, void* user_data) {
        // DATA payloads are appended per stream, so body() is the concatenation of every chunk.
        static_cast<MemoryClient*>(user_data)->bodies_[stream].append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    nghttp2_session* session_ = nullptr;
    // Serialised HEADERS from open(), waiting to be prepended by the next output().
    std::string pending_;
    // Keyed by stream id; each entry is the data source nghttp2 reads the current piece from.
    std::map<std::int32_t, Outgoing> outgoing_;
    std::vector<Frame> frames_;
    std::map<std::int32_t, std::string> statuses_;
    std::map<std::int32_t, std::string> bodies_;
};

// A session over the test application (http_test_support) and a client,
// connected (preface and SETTINGS exchanged); no "http" log line expected.
class H2Exchange : public ::testing::Test {
protected:
    // Clearing the sink first lets TearDown judge only this test's log lines.
    void SetUp() override {
        qel_test_support::RecordingSink::installed().clear();
        exchange();  // the client's preface and both sides' SETTINGS
    }
    void TearDown() override { EXPECT_TRUE(qel_test_support::take_log_lines("http").empty()); }

    // Moves bytes both ways and runs the handlers until nothing moves.
    void exchange() {
        // Each round feeds the client's bytes to the session, pulls up to 1 MiB of the session's
        // output back into the client, and polls the io_context so handler coroutines advance. A
        // handler parked on a timer neither moves bytes nor makes poll() report work, so the loop
        // ends while it waits.
        for (bool moved = true; moved;) {
            moved = false;
            if (const auto to_server = client_.output(); !to_server.empty()) {
                ASSERT_TRUE(session_.feed(to_server));
                moved = true;
            }
            std::string to_client;
            ASSERT_TRUE(session_.pull(to_client, 1 << 20));
            if (!to_client.empty()) {
                client_.input(to_client);
                moved = true;
            }
            io_.restart();  // an io_context that ran out of work stays stopped
            if (io_.poll() > 0) moved = true;
        }
    }

    // Declared before io_ and session_ because session_'s initialiser uses both; members are
    // destroyed in reverse, so the session goes before the io_context and events.
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    asio::io_context io_;
    qel_api_gateway::http::detail::H2Session session_{
        io_.get_executor(), std::make_shared<const qel_api_gateway::http::Handler>(test_handler(events_)), [] {}};
    MemoryClient client_;
};

}  // namespace qel_http_test
