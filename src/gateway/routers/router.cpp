/*
 * Wraps a RouteHandler into an http::Handler. The host check runs first, then OPTIONS goes to
 * preflight and other methods to route_request, which looks the path up in a static index and
 * checks the method. Every non-OPTIONS answer, including 404 and 405, passes through mark_answer
 * before it is returned.
 */
#include "gateway/routers/router.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "gateway/routers/cross_origin.hpp"
#include "gateway/routers/local_host.hpp"

namespace qel_api_gateway::routers {

namespace asio = boost::asio;

namespace {

const std::unordered_map<std::string_view, const Route*>& routes_by_path() {
    // The index is built once, on first use; its string_view keys and Route pointers refer into
    // routes(), whose rows live for the whole process.
    static const auto kIndex = [] {
        std::unordered_map<std::string_view, const Route*> index;
        for (const Route& route : routes()) index.emplace(route.path, &route);
        return index;
    }();
    return kIndex;
}

http::Response empty_answer(unsigned status) { return http::Response{status, {}, {}}; }

bool takes(const Route& route, std::string_view method) {
    // Method tokens are compared exactly: HEAD is allowed on GET routes, and a lowercase "get"
    // gets 405.
    if (route.method == Method::Get) return method == "GET" || method == "HEAD";
    return method == "POST";
}

asio::awaitable<http::Response> route_request(std::shared_ptr<const RouteHandler> handle, http::Request request,
                                              std::shared_ptr<http::BodySource> body) {
    // The path is matched exactly, so "/a/" does not find "/a", and percent-encoded forms match
    // only their raw spelling.
    const auto found = routes_by_path().find(request.path);
    if (found == routes_by_path().end()) co_return empty_answer(404);
    const Route& route = *found->second;
    if (!takes(route, request.method)) {
        http::Response response = empty_answer(405);
        response.headers.push_back({"allow", route.method == Method::Get ? "GET,HEAD" : "POST"});
        co_return response;
    }
    co_return co_await (*handle)(route, std::move(request), std::move(body));
}

asio::awaitable<http::Response> serve(std::shared_ptr<const RouteHandler> handle, http::Request request,
                                      std::shared_ptr<http::BodySource> body) {
    // Before anything else, OPTIONS included: a refused host gets no
    // cross-origin fields and reaches no service.
    if (std::ranges::any_of(request.hosts, is_foreign_host)) co_return empty_answer(403);
    std::optional<std::string> origin;
    // The Origin is copied out now because the request is moved into route_request below.
    if (const std::string* value = request.header("origin")) origin = *value;
    if (request.method == "OPTIONS") co_return preflight(origin);
    http::Response response = co_await route_request(std::move(handle), std::move(request), std::move(body));
    mark_answer(response, origin);
    co_return response;
}

}  // namespace

http::Handler make_app(RouteHandler handle) {
    auto shared = std::make_shared<const RouteHandler>(std::move(handle));
    // Each call gets its own copy of the shared_ptr, so the RouteHandler stays alive for as long
    // as any serve coroutine is running.
    return [shared](http::Request request, std::shared_ptr<http::BodySource> body) {
        return serve(shared, std::move(request), std::move(body));
    };
}

}  // namespace qel_api_gateway::routers
