#pragma once
// The gateway's HTTP server: HTTP/1.1 and cleartext HTTP/2 (prior knowledge)
// on one listener. Each accepted connection runs in its own coroutine on its
// own strand; its first bytes decide the protocol: the HTTP/2 client preface
// starts an HTTP/2 session, anything else is HTTP/1.1 (an "Upgrade: h2c"
// request is answered as HTTP/1.1).
//
// No timeouts, no connection limit, no graceful shutdown: connections end
// with their peers, or when the runtime is torn down (which destroys their
// coroutines and with them the sockets and sessions).

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/http/message.hpp"
#include "utils/result.hpp"

namespace qel_api_gateway::http {

// Opens a listener on `endpoint`: SO_REUSEADDR on (a port left in TIME_WAIT
// can be bound again), no SO_REUSEPORT (a port another process listens on
// cannot). Fails with the operating system's text ("... (os error N)").
qel_api_utils::Result<boost::asio::ip::tcp::acceptor> listen(boost::asio::any_io_executor executor,
                                                             const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections on `acceptor` (bound and listening) and serves them
// with `handler` until accepting fails for good. A shortage of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is logged (error, "http") and
// accepting resumes after a short pause; a connection that failed before it
// was accepted is skipped; any other failure ends serve with the operating
// system's text. Connections already accepted keep running.
boost::asio::awaitable<qel_api_utils::Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler);

}  // namespace qel_api_gateway::http
