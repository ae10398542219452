#include "gateway/routers/router.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace qel_api_gateway::routers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

const std::unordered_map<std::string_view, const Route*>& routes_by_path() {
    static const auto kIndex = [] {
        std::unordered_map<std::string_view, const Route*> index;
        for (const Route& route : routes()) index.emplace(route.path, &route);
        return index;
    }();
    return kIndex;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Nothing more, or ":" and a port number.
bool is_end_or_port(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    unsigned port = 0;
    for (const char c : rest.substr(1)) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535;
}

// "a.b.c" with each part a decimal number 0..255, then the end or a port.
bool is_loopback_tail(std::string_view rest) {
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (rest.empty() || rest[0] != '.') return false;
            rest.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < rest.size() && digits < 3 && is_digit(rest[digits])) {
            value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        rest.remove_prefix(digits);
    }
    return is_end_or_port(rest);
}

http::Response empty_answer(unsigned status) { return http::Response{status, {}, {}}; }

void add_allow_origin(http::Response& response, const std::optional<std::string>& origin) {
    if (origin && is_local_origin(*origin)) response.headers.push_back({"access-control-allow-origin", *origin});
}

http::Response preflight(const std::optional<std::string>& origin) {
    http::Response response = empty_answer(200);
    add_allow_origin(response, origin);
    response.headers.push_back({"vary", std::string(kVary)});
    response.headers.push_back({"access-control-allow-methods", "GET,POST"});
    response.headers.push_back({"access-control-allow-headers", "content-type"});
    response.headers.push_back({"access-control-max-age", "3600"});
    return response;
}

bool takes(const Route& route, std::string_view method) {
    if (route.method == Method::Get) return method == "GET" || method == "HEAD";
    return method == "POST";
}

asio::awaitable<http::Response> route_request(std::shared_ptr<const RouteHandler> handle, http::Request request,
                                              std::shared_ptr<http::BodySource> body) {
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
    std::optional<std::string> origin;
    if (const std::string* value = request.header("origin")) origin = *value;
    if (request.method == "OPTIONS") co_return preflight(origin);
    http::Response response = co_await route_request(std::move(handle), std::move(request), std::move(body));
    add_allow_origin(response, origin);
    response.headers.push_back({"vary", std::string(kVary)});
    co_return response;
}

}  // namespace

http::Handler make_app(RouteHandler handle) {
    auto shared = std::make_shared<const RouteHandler>(std::move(handle));
    return [shared](http::Request request, std::shared_ptr<http::BodySource> body) {
        return serve(shared, std::move(request), std::move(body));
    };
}

bool is_local_origin(std::string_view origin) {
    for (const std::string_view host : {std::string_view("http://localhost"), std::string_view("http://[::1]")}) {
        if (origin.starts_with(host)) return is_end_or_port(origin.substr(host.size()));
    }
    constexpr std::string_view kLoopback = "http://127.";
    if (origin.starts_with(kLoopback)) return is_loopback_tail(origin.substr(kLoopback.size()));
    return false;
}

}  // namespace qel_api_gateway::routers
