#pragma once
// HTTP/1.1 on one connection (Boost.Beast): requests are read and answered
// one at a time, keep-alive and pipelining included, until the peer closes or
// a request leaves the connection unusable (a body left unread, a malformed
// head, "Connection: close").

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "gateway/http/message.hpp"

namespace qel_api_gateway::http::detail {

// Serves the connection. `preread` holds the bytes already taken from the
// socket (the start of the first request). Runs on the socket's strand; the
// handler is shared by every connection of the server.
boost::asio::awaitable<void> serve_h1(boost::asio::ip::tcp::socket socket, std::string preread,
                                      std::shared_ptr<const Handler> handler);

}  // namespace qel_api_gateway::http::detail
