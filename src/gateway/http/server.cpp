#include "gateway/http/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/http/detail/answer.hpp"
#include "gateway/http/detail/h1_connection.hpp"
#include "gateway/http/detail/h2_connection.hpp"
#include "utils/io_error.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/pause.hpp"

namespace qel_api_gateway::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using qel_api_utils::Error;
using qel_api_utils::IoError;
using qel_api_utils::Result;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How long accepting rests after a shortage of descriptors or memory: the
// pending connection keeps the listener readable, so an immediate retry
// would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(500);

enum class AcceptFailure {
    // The connection broke before it was accepted (accept(2) reports pending
    // network errors of the new socket): take the next one.
    Skip,
    // Out of descriptors or memory: log, rest, retry.
    Pause,
    // Anything else ends the server.
    Fatal,
};

struct AcceptRule {
    int errno_value;
    AcceptFailure failure;
};

constexpr AcceptRule kAcceptRules[] = {
    {ECONNABORTED, AcceptFailure::Skip}, {ECONNRESET, AcceptFailure::Skip}, {EPROTO, AcceptFailure::Skip},
    {EPERM, AcceptFailure::Skip},        {ENETDOWN, AcceptFailure::Skip},   {ENOPROTOOPT, AcceptFailure::Skip},
    {EHOSTDOWN, AcceptFailure::Skip},    {ENONET, AcceptFailure::Skip},     {EHOSTUNREACH, AcceptFailure::Skip},
    {EOPNOTSUPP, AcceptFailure::Skip},   {ENETUNREACH, AcceptFailure::Skip}, {EINTR, AcceptFailure::Skip},
    {EMFILE, AcceptFailure::Pause},      {ENFILE, AcceptFailure::Pause},    {ENOBUFS, AcceptFailure::Pause},
    {ENOMEM, AcceptFailure::Pause},
};

AcceptFailure classify(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return AcceptFailure::Fatal;
    for (const auto& rule : kAcceptRules) {
        if (rule.errno_value == ec.value()) return rule.failure;
    }
    return AcceptFailure::Fatal;
}

Error os_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value()).to_error();
    return Error::internal(ec.message());
}

// Reads until the first bytes tell the protocol, then serves it.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler) {
    std::string first;
    std::array<char, 4096> buffer;
    error_code ec;
    for (;;) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // A peer that leaves before it said anything is no error.
        if (ec) co_return;
        first.append(buffer.data(), n);
        const std::size_t known = std::min(first.size(), kPreface.size());
        if (std::string_view(first).substr(0, known) != kPreface.substr(0, known)) break;
        if (known == kPreface.size()) {
            co_await detail::serve_h2(std::move(socket), std::move(first), std::move(handler));
            co_return;
        }
    }
    co_await detail::serve_h1(std::move(socket), std::move(first), std::move(handler));
}

}  // namespace

Result<tcp::acceptor> listen(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(std::move(executor));
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return os_error(ec);
    return acceptor;
}

asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, Handler handler) {
    const auto shared_handler = std::make_shared<const Handler>(std::move(handler));
    for (;;) {
        // Work a runtime thread hands on within one connection (the strand
        // passing on its next handler) is marked as a continuation: it stays
        // queued on that thread, which is about to go idle, instead of
        // waking another one.
        tcp::socket socket(asio::make_strand(asio::any_io_executor(
            asio::prefer(acceptor.get_executor(), asio::execution::relationship.continuation))));
        error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            switch (classify(ec)) {
                case AcceptFailure::Skip: continue;
                case AcceptFailure::Pause:
                    QEL_ERROR(detail::kLogTarget, "accept failed: {}", os_error(ec).text);
                    co_await qel_api_utils::runtime::pause_for(kAcceptPause);
                    continue;
                case AcceptFailure::Fatal: co_return os_error(ec);
            }
        }
        // Small HTTP/2 frames must not wait for the peer's delayed ACK. A
        // socket without it still serves, only slower: no reason to drop it.
        socket.set_option(tcp::no_delay(true), ec);
        if (ec) QEL_WARN(detail::kLogTarget, "setting no-delay failed: {}", os_error(ec).text);
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared_handler),
                       [](std::exception_ptr failure) { detail::log_escaped(failure); });
    }
}

}  // namespace qel_api_gateway::http
