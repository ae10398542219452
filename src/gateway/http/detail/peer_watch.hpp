#pragma once
// The client-gone watch of an HTTP/1.1 connection. While the handler runs on
// a request that has wholly arrived, one read stays in flight; its ending
// with EOF or an error means the client has gone (the request's client_gone
// stops, and its answer is not written). Bytes read meanwhile (a pipelined
// next request) are kept, reading stops once they reach kHeadLimit, and
// finish() hands them back to the connection's buffer in order.
//
// Lives in the connection's frame beside the socket it watches, and is used
// on the connection's strand only.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway::http::detail {

class PeerWatch {
public:
    // `socket` must outlive the watch; finish() waits for the read in flight.
    explicit PeerWatch(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {}

    // Starts watching for the request whose client_gone is `client_gone`.
    void start(std::shared_ptr<qel_api_utils::runtime::StopRegistry> client_gone);

    // Ends the watch (its read is cancelled and waited for) and appends what
    // it read to `buffer`. Does nothing when no watch was started.
    boost::asio::awaitable<void> finish(boost::beast::flat_buffer& buffer);

    // Whether the client went away while it was watched.
    bool gone() const;

private:
    // Shared with the read in flight.
    struct State;

    static void read(std::shared_ptr<State> state);

    boost::asio::ip::tcp::socket* socket_;
    std::shared_ptr<State> state_;
};

}  // namespace qel_api_gateway::http::detail
