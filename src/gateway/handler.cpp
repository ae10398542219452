#include "gateway/handler.hpp"

#include <google/protobuf/message.h>

#include <chrono>
#include <string>

#include "gateway/body.hpp"
#include "proto/json.hpp"
#include "proto/status_text.hpp"
#include "proto/wire.hpp"
#include "utils/log/log.hpp"
#include "utils/result.hpp"
#include "utils/runtime/pause.hpp"

namespace qel_api_gateway {

namespace asio = boost::asio;
using qel_api_utils::Result;
using qel_api_utils::runtime::CallStops;
using qel_api_utils::runtime::forward_stop;
using qel_api_utils::runtime::StopRegistration;
using qel_api_utils::runtime::StopRegistry;

namespace {

// The reply's JSON form, or the decoder's Internal status. The wire form is
// let go before the JSON is written: a reply may be megabytes (an image).
Result<std::string> reply_json(const routers::Route& route, std::string bytes) {
    auto reply = route.new_reply();
    QEL_TRY(decoded, qel_api_proto::wire::decode(bytes, *reply));
    std::string().swap(bytes);
    return qel_api_proto::json::write(*reply);
}

}  // namespace

asio::awaitable<http::Response> handle_route(const routers::Route& route, qel_api_rpc::Channel channel,
                                             std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops,
                                             http::Request request, std::shared_ptr<http::BodySource> body) {
    auto record = route.new_request();
    if (route.method == routers::Method::Post) {
        QEL_CO_TRY(accepted, accept_content_type(request));
        auto bytes = co_await body->read_all(kBodyLimit);
        if (!bytes.ok()) co_return refuse_body(bytes.error());
        QEL_CO_TRY(read, read_json_body(*bytes, *record));
    }

    // The call ends with the run and with the request's client.
    const CallStops call_stops = StopRegistry::create();
    const StopRegistration on_run = forward_stop(stops, call_stops);
    const StopRegistration on_client_gone = forward_stop(request.client_gone, call_stops);
    auto reply = co_await qel_api_rpc::unary_call_bytes(std::move(channel), std::string(route.grpc_path),
                                                        qel_api_proto::wire::encode(*record), call_stops);
    Result<std::string> json =
        reply.ok() ? reply_json(route, std::move(*reply)) : Result<std::string>(std::move(reply).error());
    if (json.ok()) {
        co_return http::Response{200, {{"content-type", "application/json"}}, std::move(*json)};
    }
    if (stops && stops->stopped()) {
        // The service is going down and its call was cancelled with it: the
        // request goes with the service, unanswered, as every other task of
        // the run. Teardown destroys this frame while it waits here.
        co_await qel_api_utils::runtime::pause_for(std::chrono::steady_clock::duration::max());
    }
    // The client has gone and its call was abandoned: no line, and the
    // connection sends nothing of what is returned.
    if (call_stops->stopped()) co_return http::Response{500, {}, {}};
    QEL_ERROR(routers::service_info(route.service).log_target, "gRPC: {}",
              qel_api_proto::status_display(json.error().code, json.error().text));
    co_return http::Response{500, {}, {}};
}

}  // namespace qel_api_gateway
