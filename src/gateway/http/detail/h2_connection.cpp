#include "gateway/http/detail/h2_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

#include "gateway/http/detail/answer.hpp"
#include "gateway/http/detail/h2_session.hpp"

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Output gathered into one write.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Shared by the reader and the writer; the session's wake reaches it weakly.
struct H2Connection {
    explicit H2Connection(asio::ip::tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}

    asio::ip::tcp::socket socket;
    asio::steady_timer wake;  // the idle writer sleeps on it; cancel() wakes it
    std::optional<H2Session> session;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        socket.close(ignored);
        wake.cancel();
        session->close();
    }
};

asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> connection) {
    std::string out;
    error_code ec;
    while (!connection->closed) {
        out.clear();
        if (!connection->session->pull(out, kWriteChunk)) break;
        if (out.empty()) {
            if (connection->session->finished()) break;
            connection->wake.expires_at(asio::steady_timer::time_point::max());
            co_await connection->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        co_await asio::async_write(connection->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    connection->close();
}

}  // namespace

asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::string preread,
                               std::shared_ptr<const Handler> handler) {
    const auto executor = socket.get_executor();
    auto connection = std::make_shared<H2Connection>(std::move(socket));
    connection->session.emplace(executor, std::move(handler),
                                [weak = std::weak_ptr<H2Connection>(connection)] {
                                    if (auto c = weak.lock()) c->wake.cancel();
                                });
    asio::co_spawn(executor, write_loop(connection), [](std::exception_ptr failure) { log_escaped(failure); });

    // The reader ends the connection on a peer that closes or breaks the
    // protocol; a session that has finished (after GOAWAY) is closed by the
    // writer once its last bytes are out.
    if (!connection->session->feed(preread)) {
        connection->close();
        co_return;
    }
    std::array<char, 16 * 1024> buffer;
    error_code ec;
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
