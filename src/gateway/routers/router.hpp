#pragma once
// The gateway's HTTP application around the route table, outermost first:
//   - the host check (local_host.hpp): a request naming any host other than
//     a loopback one (over HTTP/2, :authority or a host field beside it) is
//     answered 403 with an empty body and nothing else;
//   - the cross-origin layer (cross_origin.hpp): every OPTIONS request,
//     whatever its path, is answered here as a preflight (200, empty body);
//     every other answer gets access-control-allow-origin (only for a local
//     Origin, echoed unchanged) and a vary field beside any it has;
//   - the router: the raw path matched exactly against the routes' full
//     paths: none is 404, a method the route does not take is 405 with an
//     allow field ("GET,HEAD" or "POST"), HEAD runs a GET route;
//   - the route handler, for a matched route and method.
// The router's answers have empty bodies; nothing here logs.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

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

}  // namespace qel_api_gateway::routers
