// The router with its host check and cross-origin layer, in front of a route
// handler that only records what reached it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cpp/gateway/gateway_test_support.hpp"
#include "gateway/routers/router.hpp"

namespace qel_api_gateway::routers {
namespace {

using http::Header;
using qel_gateway_test::request;
using qel_gateway_test::serve;

// Every answer except the 403 for a foreign host ends with this `vary` header.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Route handlers return an awaitable, so this coroutine wraps a ready response for the recording
// handler.
boost::asio::awaitable<http::Response> answer_with(http::Response response) { co_return response; }

struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    // The response the recording handler returns. Its body appears in the answer only when
    // `handled` is set.
    http::Response answer;  // what the route handler answers, if it runs
    unsigned status;
    std::vector<Header> headers;
    std::string handled;  // "METHOD path" the handler saw, or empty
    // These are copied into `req.hosts`. An empty list is treated like a request naming no host.
    std::vector<std::string> hosts;  // the hosts the request names
};

TEST(Router, RoutesAndMarksEveryAnswer) {
    const std::string attitude = "/qel-api/gateway/msp/attitude";
    const Header json{"content-type", "application/json"};
    const Header vary{"vary", kVary};
    const http::Response ok{200, {json}, "{}"};
    // A preflight is answered by the router itself, with 200 and these headers, on any path.
    // `access-control-allow-origin` is added only for a local origin.
    const std::vector<Header> preflight_rest = {
        vary,
        {"access-control-allow-methods", "GET,POST"},
        {"access-control-allow-headers", "content-type"},
        {"access-control-max-age", "3600"},
    };
    // Puts `access-control-allow-origin` in front of the other preflight headers, matching the
    // order in the router's answers.
    auto with_origin = [](const std::string& origin, std::vector<Header> rest) {
        rest.insert(rest.begin(), Header{"access-control-allow-origin", origin});
        return rest;
    };
    // On answers from routes, `access-control-allow-origin` comes after the handler's own headers
    // and before `vary`. It appears only for a local origin. A foreign host gets 403 with no
    // headers before routing or preflight. In the HTTP/2 rows, both names must be local.
    const Row rows[] = {
        {"GET route", "GET", attitude.c_str(), {}, ok, 200, {json, vary}, "GET " + attitude},
        {"HEAD runs the GET route", "HEAD", "/qel-api/gateway/vis/image", {}, ok, 200, {json, vary},
         "HEAD /qel-api/gateway/vis/image"},
        {"POST route", "POST", "/qel-api/gateway/dxl/ping", {}, ok, 200, {json, vary}, "POST /qel-api/gateway/dxl/ping"},
        {"trailing slash", "GET", "/qel-api/gateway/msp/attitude/", {}, ok, 404, {vary}},
        {"case differs", "GET", "/qel-api/gateway/MSP/attitude", {}, ok, 404, {vary}},
        {"bare prefix", "GET", "/qel-api/gateway/msp", {}, ok, 404, {vary}},
        {"V2 read has no route", "GET", "/qel-api/gateway/msp/sensor_rangefinder_v2", {}, ok, 404, {vary}},
        {"POST on a GET route", "POST", attitude.c_str(), {}, ok, 405, {{"allow", "GET,HEAD"}, vary}},
        {"GET on a POST route", "GET", "/qel-api/gateway/dxl/ping", {}, ok, 405, {{"allow", "POST"}, vary}},
        {"HEAD on a POST route", "HEAD", "/qel-api/gateway/nav/cmd/land", {}, ok, 405, {{"allow", "POST"}, vary}},
        {"methods are case-sensitive", "get", attitude.c_str(), {}, ok, 405, {{"allow", "GET,HEAD"}, vary}},
        {"preflight on a route", "OPTIONS", "/qel-api/gateway/nav/cmd/takeoff", "http://localhost:8080", ok, 200,
         with_origin("http://localhost:8080", preflight_rest)},
        {"preflight anywhere, no origin", "OPTIONS", "/nowhere", {}, ok, 200, preflight_rest},
        {"preflight, lookalike origin", "OPTIONS", attitude.c_str(), "http://localhost.example.com", ok, 200,
         preflight_rest},
        {"local origin on 200", "GET", attitude.c_str(), "http://127.0.0.1:8080", ok, 200,
         {json, {"access-control-allow-origin", "http://127.0.0.1:8080"}, vary}, "GET " + attitude},
        {"local origin on 404", "POST", "/qel-api/gateway/nav/cmd", "http://[::1]:5173", ok, 404,
         with_origin("http://[::1]:5173", {vary})},
        {"local origin on 405", "PUT", attitude.c_str(), "http://localhost", ok, 405,
         {{"allow", "GET,HEAD"}, {"access-control-allow-origin", "http://localhost"}, vary}},
        {"refusal keeps its fields", "POST", "/qel-api/gateway/msp/cmd/motor", "http://localhost",
         {415, {{"content-type", "text/plain; charset=utf-8"}}, "no"}, 415,
         {{"content-type", "text/plain; charset=utf-8"}, {"access-control-allow-origin", "http://localhost"}, vary},
         "POST /qel-api/gateway/msp/cmd/motor"},
        {"refused origin on 500", "GET", attitude.c_str(), "https://localhost", {500, {}, {}}, 500, {vary},
         "GET " + attitude},
        {"vary beside an existing one", "GET", attitude.c_str(), {}, {200, {{"vary", "accept"}}, {}}, 200,
         {{"vary", "accept"}, vary}, "GET " + attitude},
        // A page of a remote name re-pointed at this machine: same-origin for
        // the browser, so only the host it names tells it apart.
        {"local host", "POST", "/qel-api/gateway/msp/cmd/motor", {}, ok, 200, {json, vary},
         "POST /qel-api/gateway/msp/cmd/motor", {"[::1]:50061"}},
        {"foreign host", "POST", "/qel-api/gateway/msp/cmd/motor", "http://evil.test:50061", ok, 403, {}, "",
         {"evil.test:50061"}},
        {"foreign host, preflight", "OPTIONS", attitude.c_str(), "http://localhost", ok, 403, {}, "", {"evil.test"}},
        {"foreign host, unknown path", "GET", "/nowhere", {}, ok, 403, {}, "", {"0.0.0.0"}},
        // HTTP/2: :authority and a host field beside it.
        {"local authority, foreign host field", "POST", "/qel-api/gateway/msp/cmd/motor", "http://localhost", ok, 403,
         {}, "", {"localhost", "evil.test"}},
        {"foreign authority, local host field", "OPTIONS", attitude.c_str(), "http://localhost", ok, 403, {}, "",
         {"evil.test", "localhost"}},
        {"both local", "POST", "/qel-api/gateway/msp/cmd/motor", {}, ok, 200, {json, vary},
         "POST /qel-api/gateway/msp/cmd/motor", {"localhost:50061", "[::1]:50061"}},
    };

    // One runtime serves all rows. `rt` is checked before use because every request runs on it.
    auto rt = qel_api_utils::runtime::Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The handler is copied into the app. A shared vector lets the test read, after `serve`,
        // what the handler saw.
        auto seen = std::make_shared<std::vector<std::string>>();
        const auto app = make_app([seen, answer = row.answer](const Route& route, http::Request req,
                                                              std::shared_ptr<http::BodySource>) {
            // This records the request method with the route's path. A HEAD on a GET route
            // therefore shows as "HEAD" plus that path.
            seen->push_back(req.method + " " + route.path);
            return answer_with(answer);
        });
        std::vector<Header> headers;
        if (row.origin) headers.push_back({"origin", *row.origin});
        http::Request req = request(row.method, row.path, headers);
        // The hosts are set on the request directly, standing for both the HTTP/1.1 Host field and
        // HTTP/2 `:authority` with a host field beside it.
        req.hosts = row.hosts;
        const auto response = serve(**rt, app, std::move(req));
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.headers, row.headers);
        const bool handled = !row.handled.empty();
        // When the handler did not run, as on 404, 405, 403 or a preflight, the body must be
        // empty.
        EXPECT_EQ(response.body, handled ? row.answer.body : "");
        EXPECT_EQ(*seen, handled ? std::vector<std::string>{row.handled} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qel_api_gateway::routers
