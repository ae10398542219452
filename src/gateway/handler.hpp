#pragma once
// The one handler of every gateway route. For a POST route the body is taken
// into the route's request record first (a refusal is the answer, and no
// call is made); a GET route sends its empty request record and never looks
// at the body. Then one unary call of the route's method on its channel, no
// deadline, no retry:
//   - a reply: 200, content-type application/json, the reply's JSON form;
//   - any status: one error line "gRPC: <status text>" under the route's log
//     target, then 500 with an empty body and no content type;
//   - the run stopping (its calls end as cancelled): no line and no answer;
//     the request goes down with the service, as every task of the run;
//   - the client going away (the request's client_gone stops): a call not
//     yet made is never made, one in flight is cancelled, no line; what is
//     returned then is never sent. A command the service already received
//     is not undone.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "gateway/http/message.hpp"
#include "gateway/routers/table.hpp"
#include "rpc/client.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_gateway {

// `route` is a row of routers::routes() (it lives for the whole process);
// `stops` is the run's registry, which cancels the call when the run stops.
boost::asio::awaitable<http::Response> handle_route(const routers::Route& route,
                                                    qel_api_rpc::Channel channel,
                                                    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops,
                                                    http::Request request, std::shared_ptr<http::BodySource> body);

}  // namespace qel_api_gateway
