#pragma once
// The gateway's HTTP application around the route table, outermost first:
//   - the cross-origin layer: every OPTIONS request, whatever its path, is
//     answered here as a preflight (200, empty body); every other answer
//     gets access-control-allow-origin (only for a local Origin, echoed
//     unchanged) and a vary field beside any it has;
//   - the router: the raw path matched exactly against the routes' full
//     paths: none is 404, a method the route does not take is 405 with an
//     allow field ("GET,HEAD" or "POST"), HEAD runs a GET route;
//   - the route handler, for a matched route and method.
// The router's answers have empty bodies; nothing here logs.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "gateway/http/message.hpp"
#include "gateway/routers/table.hpp"

namespace qel_api_gateway::routers {

// Answers one request of a route. Called on the connection's strand; the
// route lives for the whole process.
using RouteHandler = std::function<boost::asio::awaitable<http::Response>(
    const Route&, http::Request, std::shared_ptr<http::BodySource>)>;

// The application serving every row of routes() through `handle`. The
// returned handler may be called from any connection at once.
http::Handler make_app(RouteHandler handle);

// Whether a page of this Origin may read the gateway's answers: exactly
// http://localhost, http://[::1] or http://127.a.b.c (each part 0..255),
// optionally followed by ":" and a port. Bytes are compared as they are
// (case-sensitive); "null", https and every other host are refused.
bool is_local_origin(std::string_view origin);

}  // namespace qel_api_gateway::routers
