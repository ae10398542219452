#pragma once
// The HTTP/2 side of one connection (libnghttp2's server session), driven by
// bytes in memory: feed() takes what the peer sent, pull() gives what is to be
// sent back. It knows no socket, so the connection's pump (h2_connection),
// tests and fuzz targets drive it alike.
//
// Every request stream runs the handler in its own coroutine on `executor`,
// concurrently with the others; its response is submitted when the handler
// returns, and `wake` is called whenever pull() may have new output. All
// calls, the handlers and `wake` run on the one strand `executor` names.
//
// A stream that closes before its answer (the client resets it, or the
// connection ends) stops its request's client_gone, so the handler's call is
// cancelled, and its answer is dropped; a stream reset before its handler
// starts, even within the read that brought its request, runs no handler.
//
// Owned by the connection. Stream coroutines may outlive it: what they touch
// afterwards (their stream's state) is shared, and they find the session
// closed.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/http/message.hpp"

namespace qel_api_gateway::http::detail {

struct H2State;

class H2Session {
public:
    H2Session(boost::asio::any_io_executor executor, std::shared_ptr<const Handler> handler,
              std::function<void()> wake);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Processes bytes from the peer (the client preface first). False when
    // the connection must end at once (a fatal protocol or memory error).
    bool feed(std::string_view bytes);

    // Appends pending output to `out`, stopping once it holds about `max`
    // bytes. False on a fatal error.
    bool pull(std::string& out, std::size_t max);

    // Nothing more to read or to write (after GOAWAY, for instance): the
    // connection can close once the pulled output has been sent.
    bool finished() const;

    // The connection has ended: streams still waiting for a body fail, and
    // later responses are dropped. Idempotent; the destructor calls it.
    void close();

private:
    std::shared_ptr<H2State> state_;
};

}  // namespace qel_api_gateway::http::detail
