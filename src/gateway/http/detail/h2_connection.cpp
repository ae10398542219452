#include "gateway/http/detail/h2_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

#include "gateway/http/detail/h2_session.hpp"

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Output gathered into one write.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Shared by the reader and the writes; the session's wake reaches it weakly.
// Everything here runs on the socket's strand.
struct H2Connection : std::enable_shared_from_this<H2Connection> {
    explicit H2Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    asio::ip::tcp::socket socket;
    std::optional<H2Session> session;
    std::string out;        // what a write in flight still has to send
    bool flushing = false;  // flush() is pulling: a wake from inside pull() has nothing to add
    bool writing = false;   // a write is in flight: its completion flushes again
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        socket.close(ignored);
        session->close();
    }

    // Sends what the session has to say: straight into the socket while it
    // takes the bytes (the socket is non-blocking for this), so an answer
    // costs no extra hand-off; what the socket does not take at once goes
    // out by one write in flight at a time, after which this runs again.
    // Closes the connection once the session has finished and said all.
    void flush() {
        if (flushing || writing || closed) return;
        flushing = true;
        for (;;) {
            out.clear();
            if (!session->pull(out, kWriteChunk)) break;
            if (out.empty()) {
                flushing = false;
                if (session->finished()) close();
                return;
            }
            error_code ec;
            const std::size_t sent = socket.write_some(asio::buffer(out), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
            } else if (ec) {
                break;
            }
            if (sent < out.size()) {
                out.erase(0, sent);
                flushing = false;
                writing = true;
                asio::async_write(socket, asio::buffer(out), [self = shared_from_this()](error_code ec, std::size_t) {
                    self->writing = false;
                    if (ec) {
                        self->close();
                        return;
                    }
                    self->flush();
                });
                return;
            }
        }
        flushing = false;
        close();
    }
};

}  // namespace

asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::string preread,
                               std::shared_ptr<const Handler> handler) {
    const auto executor = socket.get_executor();
    auto connection = std::make_shared<H2Connection>(std::move(socket));
    error_code ec;
    connection->socket.non_blocking(true, ec);
    if (ec) co_return;
    connection->session.emplace(executor, std::move(handler),
                                [weak = std::weak_ptr<H2Connection>(connection)] {
                                    if (auto c = weak.lock()) c->flush();
                                });

    // The reader ends the connection on a peer that closes or breaks the
    // protocol; a session that has finished (after GOAWAY) is closed by
    // flush() once its last bytes are out.
    if (!connection->session->feed(preread)) {
        connection->close();
        co_return;
    }
    std::array<char, 16 * 1024> buffer;
    while (!connection->closed && !connection->session->finished()) {
        const std::size_t n = co_await connection->socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !connection->session->feed({buffer.data(), n})) {
            connection->close();
            co_return;
        }
    }
}

}  // namespace qel_api_gateway::http::detail
