/*
 * Builds the cross-origin fields. preflight() makes a fresh 200 answer and mark_answer() extends
 * an existing one. Both echo the Origin through add_allow_origin only when is_local_origin accepts
 * it, and both add the same vary list whatever the Origin.
 */
#include "gateway/routers/cross_origin.hpp"

#include "gateway/routers/local_host.hpp"

namespace qel_api_gateway::routers {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

void add_allow_origin(http::Response& response, const std::optional<std::string>& origin) {
    if (origin && is_local_origin(*origin)) response.headers.push_back({"access-control-allow-origin", *origin});
}

}  // namespace

bool is_local_origin(std::string_view origin) {
    constexpr std::string_view kScheme = "http://";
    return origin.starts_with(kScheme) && is_loopback_authority(origin.substr(kScheme.size()), NameCase::Exact);
}

http::Response preflight(const std::optional<std::string>& origin) {
    http::Response response{200, {}, {}};
    add_allow_origin(response, origin);
    response.headers.push_back({"vary", std::string(kVary)});
    response.headers.push_back({"access-control-allow-methods", "GET,POST"});
    response.headers.push_back({"access-control-allow-headers", "content-type"});
    response.headers.push_back({"access-control-max-age", "3600"});
    return response;
}

void mark_answer(http::Response& response, const std::optional<std::string>& origin) {
    add_allow_origin(response, origin);
    response.headers.push_back({"vary", std::string(kVary)});
}

}  // namespace qel_api_gateway::routers
