// Every navigation route through HTTP against the gateway's main task and
// the navigation stand-in: the answer, and the request the service received.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/nav.pb.h"
#include "served_gateway.hpp"

namespace qel_gateway_test {
namespace {

using qel_test_support::take_log_lines;

constexpr const char* kNav = "/qel.nav.NavigationManager/";

class NavRoutes : public ServedGateway {
protected:
    // The one call the stand-in received since it was last cleared, as
    // "Method {json}"; empty when none.
    std::string received() const {
        const auto calls = peers_.nav->received();
        peers_.nav->clear_received();
        if (calls.empty()) return "";
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].path.starts_with(kNav));
        // For a call to kNav + "CommandTakeoff" with request {"data":2.5}, this returns
        // "CommandTakeoff {"data":2.5}", the form the rows use.
        return calls[0].path.substr(std::string(kNav).size()) + " " + calls[0].request;
    }
};

// Absent fields reach the service as zero, and fields the command has no use for, such as
// velocity's z or altitude's speed, are dropped. Rows with an empty `received` must not reach the
// service at all.
TEST_F(NavRoutes, CommandsAsTheServiceReceivesThem) {
    const struct {
        const char* name;
        Call call;
        Answer answer;
        std::string received;
    } rows[] = {
        {"take-off", post("/nav/cmd/takeoff", "[2.5]"), {200, R"({"status":"ok"})"}, R"(CommandTakeoff {"data":2.5})"},
        {"take-off, nothing given", post("/nav/cmd/takeoff", "{}"), {200, R"({"status":"ok"})"},
         R"(CommandTakeoff {"data":0.0})"},
        {"land, empty array", post("/nav/cmd/land", "[]"), {200, R"({"status":"ok"})"}, "CommandLand {}"},
        {"land, any object", post("/nav/cmd/land", R"({"a":[1],"a":{"b":null}})"), {200, R"({"status":"ok"})"},
         "CommandLand {}"},
        {"move", post("/nav/cmd/move", R"({"x":1})"), {200, R"({"status":"ok"})"},
         R"(CommandMove {"x":1.0,"y":0.0,"z":0.0})"},
        {"velocity ignores z", post("/nav/cmd/velocity", R"({"x":1,"y":-2.25,"z":3})"), {200, R"({"status":"ok"})"},
         R"(CommandVelocity {"x":1.0,"y":-2.25})"},
        {"altitude", post("/nav/cmd/altitude", R"({"data":3,"speed":2})"), {200, R"({"status":"ok"})"},
         R"(CommandAltitude {"data":3.0})"},
        {"yaw, largest", post("/nav/cmd/yaw", R"({"data":4294967295})"), {200, R"({"status":"ok"})"},
         R"(CommandYaw {"data":4294967295})"},

        {"land, element", post("/nav/cmd/land", "[1]"), {400, kParse + "trailing characters at line 1 column 2"}, ""},
        {"land, empty body", post("/nav/cmd/land", ""), {400, kParse + "EOF while parsing a value at line 1 column 0"},
         ""},
        {"land, number", post("/nav/cmd/land", "5"),
         {422, kFit + "invalid type: integer `5`, expected struct Land at line 1 column 1"}, ""},
        {"land, string", post("/nav/cmd/land", R"("down")"),
         {422, kFit + "invalid type: string \"down\", expected struct Land at line 1 column 6"}, ""},
        {"land, not JSON", {"POST", "/nav/cmd/land", "{}", "text/plain"},
         {415, "Expected request with `Content-Type: application/json`"}, ""},
        {"yaw, fraction", post("/nav/cmd/yaw", R"({"data":90.5})"),
         {422, kFit + "data: invalid type: floating point `90.5`, expected u32 at line 1 column 12"}, ""},
        {"yaw, negative", post("/nav/cmd/yaw", R"({"data":-1})"),
         {422, kFit + "data: invalid value: integer `-1`, expected u32 at line 1 column 10"}, ""},
        {"yaw, beyond u32", post("/nav/cmd/yaw", R"({"data":4294967296})"),
         {422, kFit + "data: invalid value: integer `4294967296`, expected u32 at line 1 column 18"}, ""},
        {"take-off beyond single precision", post("/nav/cmd/takeoff", R"({"data":1e39})"),
         {422, kFit + "data: invalid value: floating point `1e39`, expected f32 at line 1 column 12"}, ""},
        {"take-off, twice", post("/nav/cmd/takeoff", R"({"data":1,"data":2})"),
         {422, kFit + "duplicate field `data` at line 1 column 16"}, ""},
        {"take-off, null", post("/nav/cmd/takeoff", R"({"data":null})"),
         {422, kFit + "data: invalid type: null, expected f32 at line 1 column 12"}, ""},
        {"altitude, two elements", post("/nav/cmd/altitude", "[1,2]"),
         {400, kParse + "trailing characters at line 1 column 4"}, ""},
        {"GET", get("/nav/cmd/takeoff"), {405, ""}, ""},
    };
    for (const auto& row : rows) {
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            SCOPED_TRACE(fmt::format("{} over {}", row.name, name_of(protocol)));
            expect_answer(protocol, row.call, row.answer);
            EXPECT_EQ(received(), row.received);
        }
    }
    // No row may log, including the refused ones.
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

TEST_F(NavRoutes, StatusTextPassesThrough) {
    // A default response carries an empty status, which must come through as "" rather than be
    // dropped or replaced.
    qel::nav::NavStatusResponse empty;
    peers_.nav->set_reply(std::string(kNav) + "CommandYaw", empty);
    expect_answer(Protocol::Http1, post("/nav/cmd/yaw", "[90]"), {200, R"({"status":""})"});
    EXPECT_EQ(received(), R"(CommandYaw {"data":90})");

    qel::nav::NavStatusResponse refused;
    // Non-ASCII text, quotes and a newline must come back with only the escapes JSON requires, so
    // the Cyrillic text stays as it is.
    refused.set_status("отказ: \"нет GPS\"\n");
    peers_.nav->set_reply(std::string(kNav) + "CommandLand", refused);
    expect_answer(Protocol::Http2, post("/nav/cmd/land", "{}"), {200, R"({"status":"отказ: \"нет GPS\"\n"})"});
}

TEST_F(NavRoutes, ServiceDownThenBackWithoutRestart) {
    const auto port = peers_.nav->port();
    peers_.nav.reset();
    const Call calls[] = {post("/nav/cmd/takeoff", "[1]"), post("/nav/cmd/land", "{}"), post("/nav/cmd/yaw", "[5]")};
    for (const auto& call : calls) {
        SCOPED_TRACE(call.path);
        // While the service is down, each call is an empty 500 with one log line. Only the start
        // of the line is fixed, because the exact code text depends on how the connection fails.
        expect_answer(Protocol::Http1, call, {500, ""});
        const auto lines = take_log_lines(kNavTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("gRPC: code: '")) << lines[0];
    }
    // The other services are served meanwhile.
    expect_answer(Protocol::Http1, post("/dxl/ping", "[1]"), {200, R"({"found":true})"});

    peers_.nav = qel_test_support::FakeStandIn::navigation(port);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.path);
        expect_answer(Protocol::Http2, call, {200, R"({"status":"ok"})"});
    }
    EXPECT_EQ(peers_.nav->received().size(), 3u);
    // Nothing is logged once the service is back.
    EXPECT_TRUE(take_log_lines(kNavTarget).empty());
}

}  // namespace
}  // namespace qel_gateway_test
