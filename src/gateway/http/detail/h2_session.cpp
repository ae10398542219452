#include "gateway/http/detail/h2_session.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "gateway/http/detail/answer.hpp"
#include "gateway/http/detail/h2_stream.hpp"
#include "utils/runtime/pause.hpp"

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;

namespace {

// Streams a client may open at once; each runs a handler.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The connection's receive window. Connection-level credit is returned as
// soon as DATA arrives; a stream's own window (the protocol's default 65,535
// bytes) is returned only while its handler reads the body, so a body nobody
// reads holds at most one window of memory.
constexpr std::int32_t kConnectionWindow = 1 << 20;

// A response that ends while the client still sends its body: the rest of
// the body is taken and dropped for a while, then the stream is reset with
// NO_ERROR. Resetting at once loses the response in clients (curl 7.88) that
// read the reset together with it and then fail to send the rest of their
// body; given the time to read the final status, they stop sending.
constexpr auto kUnreadBodyGrace = std::chrono::seconds(1);
constexpr std::size_t kUnreadBodyBytes = 16 * 1024 * 1024;

}  // namespace

struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

struct H2State : std::enable_shared_from_this<H2State> {
    asio::any_io_executor executor;
    std::shared_ptr<const Handler> handler;
    std::function<void()> wake;
    std::unique_ptr<nghttp2_session, SessionDeleter> session;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    bool closed = false;

    H2Stream* find(std::int32_t id) const {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    void notify() const {
        if (!closed && wake) wake();
    }

    void start(const std::shared_ptr<H2Stream>& stream);
    void respond(H2Stream& stream, Response response);
    // Returns held credit to the stream's window.
    void credit(H2Stream& stream) const;
    void end_unread_body(const std::shared_ptr<H2Stream>& stream);
};

namespace {

std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

bool request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

asio::awaitable<void> serve_stream(std::weak_ptr<H2State> weak, std::shared_ptr<H2Stream> stream,
                                   std::shared_ptr<const Handler> handler, Request request) {
    // A stream reset before its handler would start (also in the read that
    // brought its request) has no client to answer: nothing is started.
    if (stream->closed) co_return;
    auto body = std::make_shared<H2Body>(stream, [weak](H2Stream& s) {
        if (auto state = weak.lock(); state && !state->closed) state->credit(s);
    });
    Response response = co_await run_handler(std::move(handler), std::move(request), std::move(body));
    if (auto state = weak.lock()) state->respond(*stream, std::move(response));
}

asio::awaitable<void> reset_after_grace(std::weak_ptr<H2State> weak, std::shared_ptr<H2Stream> stream) {
    co_await qel_api_utils::runtime::pause_for(kUnreadBodyGrace);
    auto state = weak.lock();
    if (!state || state->closed || stream->closed) co_return;
    nghttp2_submit_rst_stream(state->session.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    state->notify();
}

// nghttp2 callbacks. Each runs inside feed() or pull(), on the strand; none
// writes to the socket: new output is announced by notify() from feed() and
// respond(). No exception may cross the C library: one (an allocation
// failure) ends the session.

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    if (!request_headers(frame)) return 0;
    const std::int32_t id = frame->hd.stream_id;
    state->streams.emplace(id, std::make_shared<H2Stream>(id, state->executor));
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
              const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    // Trailer fields (a second header block) are not kept.
    if (!request_headers(frame)) return 0;
    H2Stream* stream = state->find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->head_bytes += name_size + value_size + 32;
    // Resets this stream only (INTERNAL_ERROR); the connection goes on.
    if (stream->head_bytes > kHeadLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto field = text(name, name_size);
    const auto content = text(value, value_size);
    if (field == ":method") {
        stream->request.method = std::string(content);
    } else if (field == ":path") {
        stream->request.path = std::string(content.substr(0, content.find('?')));
    } else if (field == ":authority") {
        stream->request.hosts.emplace_back(content);
    } else if (!field.starts_with(':')) {
        // A host field beside :authority is kept too: where the two name
        // different hosts, the request is refused if either is foreign. A
        // second host field makes nghttp2 reset the stream: no handler runs.
        if (field == "host") stream->request.hosts.emplace_back(content);
        stream->request.headers.push_back({std::string(field), std::string(content)});
    }
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const auto it = state->streams.find(frame->hd.stream_id);
    if (it == state->streams.end()) return 0;
    const auto& stream = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->remote_ended = true;
        stream->wake.cancel();
    }
    if (request_headers(frame)) state->start(stream);
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t size, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    nghttp2_session_consume_connection(session, size);
    H2Stream* stream = state->find(stream_id);
    if (!stream) return 0;
    stream->received += size;
    if (stream->answered) {
        nghttp2_session_consume_stream(session, stream_id, size);
        stream->dropped += size;
        if (stream->dropped > kUnreadBodyBytes && stream->dropped - size <= kUnreadBodyBytes) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }
    if (stream->too_large || (stream->reading && stream->received > stream->limit)) {
        // Past the limit: the reader fails now, and the rest is neither
        // kept nor credited until the answer is out.
        stream->uncredited += size;
        if (!stream->too_large) {
            stream->too_large = true;
            std::string().swap(stream->body);
            stream->wake.cancel();
        }
        return 0;
    }
    stream->body.append(text(data, size));
    if (stream->reading) {
        nghttp2_session_consume_stream(session, stream_id, size);
    } else {
        stream->uncredited += size;
    }
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    const auto it = state->streams.find(frame->hd.stream_id);
    // The response is complete while the client still sends a body nobody
    // will read: it is ended after a grace, never before the frame that
    // ends the response (a reset queued with the response would overtake
    // its DATA).
    if (it != state->streams.end() && !it->second->remote_ended) state->end_unread_body(it->second);
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) try {
    auto* state = static_cast<H2State*>(user_data);
    const auto it = state->streams.find(stream_id);
    if (it == state->streams.end()) return 0;
    const auto stream = it->second;
    state->streams.erase(it);
    stream->closed = true;
    stream->close_code = error_code;
    stream->wake.cancel();
    stream->client_gone->stop();
    return 0;
} catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* out, std::size_t size,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto* state = static_cast<H2State*>(user_data);
    H2Stream* stream = state->find(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(size, stream->response_body.size() - stream->sent);
    std::memcpy(out, stream->response_body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->response_body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        std::string().swap(stream->response_body);
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

void H2State::start(const std::shared_ptr<H2Stream>& stream) {
    stream->head_request = stream->request.method == "HEAD";
    stream->declared_length = declared_length(stream->request);
    stream->request.client_gone = stream->client_gone;
    asio::co_spawn(executor, serve_stream(weak_from_this(), stream, handler, std::move(stream->request)),
                   [](std::exception_ptr failure) { log_escaped(failure); });
}

void H2State::respond(H2Stream& stream, Response response) {
    if (closed || stream.closed) return;
    const std::string status = std::to_string(response.status);
    const std::string date = http_date();
    std::string length;
    std::vector<nghttp2_nv> fields;
    fields.reserve(response.headers.size() + 3);
    const auto add = [&fields](std::string_view name, std::string_view value) {
        fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& field : response.headers) {
        if (field.name != "content-length" && field.name != "date") add(field.name, field.value);
    }
    const bool carries = carries_body(response.status);
    if (carries) {
        length = std::to_string(response.body.size());
        add("content-length", length);
    }
    add("date", date);

    const bool data = carries && !stream.head_request && !response.body.empty();
    nghttp2_data_provider provider{};
    provider.read_callback = read_response_body;
    if (data) stream.response_body = std::move(response.body);
    // nghttp2 copies the fields; the body stays in the stream until sent.
    if (nghttp2_submit_response(session.get(), stream.id, fields.data(), fields.size(), data ? &provider : nullptr) ==
        0) {
        notify();
    }
}

void H2State::credit(H2Stream& stream) const {
    if (stream.uncredited == 0) return;
    nghttp2_session_consume_stream(session.get(), stream.id, stream.uncredited);
    stream.uncredited = 0;
    notify();
}

void H2State::end_unread_body(const std::shared_ptr<H2Stream>& stream) {
    stream->answered = true;
    std::string().swap(stream->body);
    credit(*stream);
    asio::co_spawn(executor, reset_after_grace(weak_from_this(), stream),
                   [](std::exception_ptr failure) { log_escaped(failure); });
}

H2Session::H2Session(asio::any_io_executor executor, std::shared_ptr<const Handler> handler,
                     std::function<void()> wake)
    : state_(std::make_shared<H2State>()) {
    state_->executor = std::move(executor);
    state_->handler = std::move(handler);
    state_->wake = std::move(wake);

    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) throw std::bad_alloc();
    const std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
        raw_callbacks, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) throw std::bad_alloc();
    const std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option, nghttp2_option_del);
    nghttp2_option_set_no_auto_window_update(raw_option, 1);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, raw_callbacks, state_.get(), raw_option) != 0) {
        throw std::bad_alloc();
    }
    state_->session.reset(raw_session);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    nghttp2_submit_settings(raw_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(raw_session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

H2Session::~H2Session() { close(); }

bool H2Session::feed(std::string_view bytes) {
    if (state_->closed) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const ssize_t used = nghttp2_session_mem_recv(state_->session.get(), data, bytes.size());
    if (used < 0) return false;
    state_->notify();
    return true;
}

bool H2Session::pull(std::string& out, std::size_t max) {
    if (state_->closed) return false;
    while (out.size() < max) {
        const std::uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(state_->session.get(), &data);
        if (size < 0) return false;
        if (size == 0) break;
        out.append(text(data, static_cast<std::size_t>(size)));
    }
    return true;
}

bool H2Session::finished() const {
    nghttp2_session* session = state_->session.get();
    return !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session);
}

void H2Session::close() {
    if (state_->closed) return;
    state_->closed = true;
    auto streams = std::move(state_->streams);
    state_->streams.clear();
    for (auto& [id, stream] : streams) {
        stream->closed = true;
        stream->close_code = NGHTTP2_CANCEL;
        stream->wake.cancel();
    }
    // After every stream is marked closed: a stop action may run a handler's
    // cancellation, which must find no stream to answer.
    for (auto& [id, stream] : streams) stream->client_gone->stop();
}

}  // namespace qel_api_gateway::http::detail
