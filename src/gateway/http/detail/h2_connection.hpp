#pragma once
// HTTP/2 on one connection: the pump between the socket and the H2Session.
// One reader feeds what arrives to the session; whenever the session may
// have something to say it is written at once, and what the socket does not
// take then goes out by one write in flight at a time.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "gateway/http/message.hpp"

namespace qel_api_gateway::http::detail {

// Serves the connection. `preread` holds the bytes already taken from the
// socket (the client preface at least). Runs on the socket's strand.
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string preread,
                                      std::shared_ptr<const Handler> handler);

}  // namespace qel_api_gateway::http::detail
