// The gateway's application with its one generic handler against real peers:
// the MSP and DXL service on the fake flight controller, and the navigation
// and vision stand-ins, all on free loopback ports. Requests are handed to
// the application as a connection would, without a transport.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/body.hpp"
#include "gateway/routers/create.hpp"
#include "gateway_peers.hpp"
#include "gateway_test_support.hpp"
#include "qel/nav.pb.h"
#include "support/log_lines.hpp"
#include "support/run_coroutine.hpp"

namespace qel_api_gateway {
namespace {

using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::StopRegistry;
using qel_gateway_test::FakeBody;
using qel_gateway_test::kJson;
using qel_gateway_test::request;
using qel_test_support::FakeStandIn;
using qel_test_support::take_log_lines;

// Log targets of the three routers; each failed call logs its line under the target of the router
// that made it.
constexpr const char* kMspTarget = "qel_api_gateway::routers::msp_routers";
constexpr const char* kNavTarget = "qel_api_gateway::routers::nav_routers";
constexpr const char* kVisTarget = "qel_api_gateway::routers::vision_routers";
// Every answer, success or failure, carries this vary header.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Each test gets fresh peers, a two-thread runtime for the application and a stop registry the
// application watches.
class GatewayApp : public ::testing::Test {
public:
    void SetUp() override {
        auto rt = Runtime::create(2);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        // The application reaches the peers through lazy channels, so no connection is made until
        // a route is used.
        app_ = routers::make_gateway_app(peers_.channels(), stops_);
        qel_test_support::RecordingSink::installed().clear();
    }

    // The application's runtime is torn down here, before the peers, which go only when the
    // fixture itself is destroyed.
    void TearDown() override { rt_.reset(); }

    // Paths are given relative to the gateway's prefix.
    http::Response get(const std::string& path, std::shared_ptr<FakeBody> body = std::make_shared<FakeBody>()) {
        return qel_gateway_test::serve(*rt_, app_, request("GET", "/qel-api/gateway" + path), std::move(body));
    }
    // Defaults to a JSON content type, so most rows only vary the body.
    http::Response post(const std::string& path, std::shared_ptr<FakeBody> body,
                        std::vector<http::Header> headers = kJson) {
        return qel_gateway_test::serve(*rt_, app_, request("POST", "/qel-api/gateway" + path, std::move(headers)),
                                       std::move(body));
    }
    http::Response post(const std::string& path, std::string body) {
        return post(path, std::make_shared<FakeBody>(std::move(body)));
    }

    qel_gateway_test::GatewayPeers peers_;
    // These references name the peers' parts; declared after peers_, they bind to objects already
    // constructed.
    qel_test_support::FakeFc& fc_ = peers_.fc;
    std::unique_ptr<FakeStandIn>& nav_ = peers_.nav;
    std::unique_ptr<FakeStandIn>& vis_ = peers_.vis;
    std::unique_ptr<Runtime> rt_;
    // Created with the fixture and handed to the application; stopping it makes the application
    // drop its requests.
    std::shared_ptr<StopRegistry> stops_ = StopRegistry::create();
    http::Handler app_;
};

// Headers of a 200 answer; a 500 carries only the vary header.
const std::vector<http::Header> kJsonAnswer = {{"content-type", "application/json"}, {"vary", kVary}};
const std::vector<http::Header> kEmptyAnswer = {{"vary", kVary}};

TEST_F(GatewayApp, RepliesAsJson) {
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        std::string answer;
    };
    // Arrays fill fields by position, as [7] for ping and [2,5] for write_led, and unknown or
    // repeated keys do not stop a request.
    const Row rows[] = {
        {"GET", "/msp/attitude", "", R"({"pitch":-34,"roll":12,"yaw":180})"},
        {"GET", "/msp/api_version", "", R"({"api_version_major":2,"api_version_minor":5,"msp_protocol_version":0})"},
        {"GET", "/msp/motor", "", R"({"motors":[1000,1000,1000,1000]})"},
        {"GET", "/msp/velocity", "not JSON, not read", R"({"x":0.01,"y":-0.02,"z":0.0})"},
        {"POST", "/msp/cmd/reboot", "{}", "{}"},
        {"POST", "/msp/cmd/motor", R"({"motor_values":[1000,1100]})", "{}"},
        {"POST", "/dxl/ping", R"({"id":1})", R"({"found":true})"},
        {"POST", "/dxl/ping", "[7]", R"({"found":false})"},
        {"POST", "/dxl/scan", R"({"end_id":4})", R"({"found_ids":[1,2]})"},
        {"POST", "/dxl/read_button", R"({"id":1,"note":{"a":[1,2]}})", R"({"data":27})"},
        {"POST", "/dxl/write_led", "[2,5]", R"({"success":true})"},
        {"POST", "/nav/cmd/takeoff", "[2.5]", R"({"status":"ok"})"},
        {"POST", "/nav/cmd/land", R"({"a":[1],"a":2})", R"({"status":"ok"})"},
        {"GET", "/vis/image", "", R"({"data":[0,127,255,1,2,3],"height":1,"width":2})"},
        {"GET", "/vis/arucos", "",
         R"({"markers":[{"center":{"x":2.0,"y":3.0},"confidence":0.75,"corners":[{"x":1.0,"y":2.0},{"x":3.0,"y":2.0},)"
         R"({"x":3.0,"y":4.0}],"dictionary":"DICT_4X4_50","id":7,"orientation":null,)"
         R"("position":{"x":0.0,"y":0.0,"z":1.5},"size":0.5,"timestamp":1000}]})"},
        {"GET", "/vis/qrcodes", "", R"({"codes":[{"data":"QEL","pos_x":10,"pos_y":-5}]})"},
        {"GET", "/vis/blobs", "", R"({"blobs":[{"id":1,"pos_x":-12,"pos_y":7,"size":2.5}]})"},
        {"GET", "/vis/camera_parameters", "",
         R"({"brightness":0.5,"contrast":0.0,"fps":30,"height":480,)"
         R"("intrinsics":{"cx":320,"cy":240,"distortion":[0.25,-0.125],"fx":500,"fy":500},"saturation":0.0,"width":640})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto body = std::make_shared<FakeBody>(row.body);
        const auto response = std::string(row.method) == "GET" ? get(row.path, body) : post(row.path, body);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.headers, kJsonAnswer);
        EXPECT_EQ(response.body, row.answer);
        // GET bodies are never read, as the non-JSON velocity body and its read count of 0 show;
        // each POST reads its body once.
        EXPECT_EQ(body->reads(), std::string(row.method) == "GET" ? 0 : 1);
    }

    // What reached the peers, exactly as the bodies gave it.
    EXPECT_EQ(fc_.dxl_register(2, 26), 5);
    // Navigation received takeoff from [2.5] as {"data":2.5}, and land as an empty message.
    const std::vector<std::string> nav = {R"({"data":2.5})", "{}"};
    std::vector<std::string> received;
    for (const auto& call : nav_->received()) received.push_back(call.request);
    EXPECT_EQ(received, nav);
    // Successful calls log nothing under the MSP router.
    EXPECT_TRUE(take_log_lines(kMspTarget).empty());
}

TEST_F(GatewayApp, NavigationCommandsAsTheServiceReceivesThem) {
    const struct {
        const char* path;
        const char* body;
        const char* method;
        const char* received;
    } rows[] = {
        {"/nav/cmd/takeoff", "{}", "CommandTakeoff", R"({"data":0.0})"},
        {"/nav/cmd/altitude", R"({"data":3,"speed":2})", "CommandAltitude", R"({"data":3.0})"},
        {"/nav/cmd/move", R"({"x":1})", "CommandMove", R"({"x":1.0,"y":0.0,"z":0.0})"},
        {"/nav/cmd/velocity", R"({"x":1,"y":2,"z":3})", "CommandVelocity", R"({"x":1.0,"y":2.0})"},
        {"/nav/cmd/yaw", R"({"data":4294967295})", "CommandYaw", R"({"data":4294967295})"},
        {"/nav/cmd/land", "[]", "CommandLand", "{}"},
    };
    // Missing fields arrive as 0.0, fields the message lacks, such as speed, or z for velocity,
    // are dropped, and 4294967295, the largest u32, passes unchanged.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        nav_->clear_received();
        const auto response = post(row.path, row.body);
        EXPECT_EQ(response.status, 200u);
        const auto calls = nav_->received();
        ASSERT_EQ(calls.size(), 1u);
        // Each route calls its own NavigationManager method exactly once.
        EXPECT_EQ(calls[0].path, std::string("/qel.nav.NavigationManager/") + row.method);
        EXPECT_EQ(calls[0].request, row.received);
    }
}

TEST_F(GatewayApp, RefusedBodiesMakeNoCall) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::string refused_type = "Expected request with `Content-Type: application/json`";
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string fit = "Failed to deserialize the JSON body into the target type: ";
    struct Row {
        const char* name;
        const char* path;
        std::shared_ptr<FakeBody> body;
        std::vector<http::Header> headers;
        unsigned status;
        std::string answer;
        int reads;
    };
    // The content type is judged before the body, so the 415 rows read nothing; then come
    // buffering failures (413, 400), JSON syntax errors (400) and JSON that does not fit the
    // target type (422), each read once.
    const Row rows[] = {
        {"no content type", "/msp/cmd/motor", std::make_shared<FakeBody>("{}"), {}, 415, refused_type, 0},
        {"text/json", "/nav/cmd/takeoff", std::make_shared<FakeBody>("{}"), {{"content-type", "text/json"}}, 415,
         refused_type, 0},
        {"only the first content type counts", "/dxl/ping", std::make_shared<FakeBody>("{}"),
         {{"content-type", "text/plain"}, {"content-type", "application/json"}}, 415, refused_type, 0},
        {"over the limit", "/dxl/ping", std::make_shared<FakeBody>(std::string(kBodyLimit + 1, ' ')), kJson, 413,
         "Failed to buffer the request body: length limit exceeded", 1},
        {"broken off", "/dxl/ping",
         std::make_shared<FakeBody>(http::BodyError{http::BodyError::Kind::Failed, "connection reset"}), kJson, 400,
         "Failed to buffer the request body: connection reset", 1},
        {"empty body", "/msp/cmd/reboot", std::make_shared<FakeBody>(""), kJson, 400,
         parse + "EOF while parsing a value at line 1 column 0", 1},
        {"land with an element", "/nav/cmd/land", std::make_shared<FakeBody>("[1]"), kJson, 400,
         parse + "trailing characters at line 1 column 2", 1},
        {"land as a number", "/nav/cmd/land", std::make_shared<FakeBody>("5"), kJson, 422,
         fit + "invalid type: integer `5`, expected struct Land at line 1 column 1", 1},
        {"negative id", "/dxl/ping", std::make_shared<FakeBody>(R"({"id":-1})"), kJson, 422,
         fit + "id: invalid value: integer `-1`, expected u32 at line 1 column 8", 1},
        {"float beyond range", "/nav/cmd/takeoff", std::make_shared<FakeBody>(R"({"data":1e39})"), kJson, 422,
         fit + "data: invalid value: floating point `1e39`, expected f32 at line 1 column 12", 1},
        {"string heading", "/msp/cmd/head", std::make_shared<FakeBody>(R"({"heading":"x"})"), kJson, 422,
         fit + "heading: invalid type: string \"x\", expected u32 at line 1 column 14", 1},
    };
    const auto frames_before = fc_.frame_count();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto response = post(row.path, row.body, row.headers);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.headers, (std::vector<http::Header>{{"content-type", plain}, {"vary", kVary}}));
        EXPECT_EQ(response.body, row.answer);
        EXPECT_EQ(row.body->reads(), row.reads);
    }
    // No row sent a frame to the flight controller, called navigation or logged a line.
    EXPECT_EQ(fc_.frame_count(), frames_before);
    EXPECT_TRUE(nav_->received().empty());
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());

    // A body of exactly the limit is read and taken.
    std::string padded = R"({"id":1})";
    // Trailing spaces keep the JSON valid at exactly kBodyLimit bytes, so a body of the limit's
    // length is allowed.
    padded.resize(kBodyLimit, ' ');
    const auto response = post("/dxl/ping", padded);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"found":true})");
}

TEST_F(GatewayApp, FailedCallIsOneLineAndAnEmpty500) {
    struct Row {
        const char* name;
        // arrange sets up the peer, send makes the request.
        std::function<void(GatewayApp&)> arrange;
        std::function<http::Response(GatewayApp&)> send;
        const char* target;
        std::string line;
    };
    const Row rows[] = {
        {"status of the navigation service",
         [](GatewayApp& t) {
             t.nav_->set_status("/qel.nav.NavigationManager/CommandYaw",
                                qel_api_utils::Error::failed_precondition("нет \"GPS\"\n"));
         },
         [](GatewayApp& t) { return t.post("/nav/cmd/yaw", "{}"); }, kNavTarget,
         "gRPC: code: 'The system is not in a state required for the operation's execution', message: "
         "\"нет \\\"GPS\\\"\\n\""},
        {"DXL id checked by the service", [](GatewayApp&) {},
         [](GatewayApp& t) { return t.post("/dxl/ping", R"({"id":300})"); }, kMspTarget,
         "gRPC: code: 'Client specified an invalid argument', message: \"DXL ID must be 0..253\""},
        {"MSP command refused", [](GatewayApp&) {},
         [](GatewayApp& t) { return t.post("/msp/cmd/led_colors", "{}"); }, kMspTarget,
         "gRPC: code: 'Client specified an invalid argument', message: \"Missing color\""},
        {"image one byte over the limit",
         [](GatewayApp& t) {
             // 4194305 is one byte over the 4194304-byte limit named in the expected message.
             t.vis_->set_reply("/qel.vis.VisionManager/GetImage", qel_test_support::image_of_encoded_size(4194305));
         },
         [](GatewayApp& t) { return t.get("/vis/image"); }, kVisTarget,
         "gRPC: code: 'Operation was attempted past the valid range', message: \"Error, decoded message length too "
         "large: found 4194305 bytes, the limit is: 4194304 bytes\""},
        {"reply that does not decode",
         [](GatewayApp& t) {
             // A navigation reply is set as the vision blobs reply, so the gateway cannot decode
             // it as BlobData.
             qel::nav::NavStatusResponse wrong;
             wrong.set_status("ok");
             t.vis_->set_reply("/qel.vis.VisionManager/GetBlobs", wrong);
         },
         [](GatewayApp& t) { return t.get("/vis/blobs"); }, kVisTarget,
         "gRPC: code: 'Internal error', message: \"failed to decode Protobuf message: BlobData.blobs: invalid wire "
         "type value: 7\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(*this);
        const auto response = row.send(*this);
        // A failed call answers 500 with an empty body and no content type.
        EXPECT_EQ(response.status, 500u);
        EXPECT_EQ(response.headers, kEmptyAnswer);
        EXPECT_EQ(response.body, "");
        // Exactly one line per failure; the service's message appears in it quoted and escaped.
        EXPECT_EQ(take_log_lines(row.target), std::vector<std::string>{row.line});
    }

    // Exactly at the limit the image is answered.
    vis_->set_reply("/qel.vis.VisionManager/GetImage", qel_test_support::image_of_encoded_size(4194304));
    // At 4194304 bytes the reply decodes and is rendered; height and width stay 0.
    const auto image = get("/vis/image");
    EXPECT_EQ(image.status, 200u);
    EXPECT_TRUE(image.body.starts_with(R"({"data":[0,1,2,)"));
    EXPECT_TRUE(image.body.ends_with(R"(],"height":0,"width":0})"));
}

TEST_F(GatewayApp, ServiceDownThenBackWithoutRestart) {
    // Kept so a new navigation peer can come back on the same port.
    const auto port = nav_->port();
    // Destroying the navigation peer leaves nothing listening on its port.
    nav_.reset();
    // Two tries show that each failing call answers 500 and logs its own line.
    for (int i = 0; i < 2; ++i) {
        const auto response = post("/nav/cmd/land", "{}");
        EXPECT_EQ(response.status, 500u);
        const auto lines = take_log_lines(kNavTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("gRPC: code: '")) << lines[0];
    }
    // The MSP routes keep working meanwhile.
    EXPECT_EQ(get("/msp/attitude").status, 200u);

    // The existing channel reaches the new peer; the application is not rebuilt.
    nav_ = FakeStandIn::navigation(port);
    const auto response = post("/nav/cmd/land", "{}");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"status":"ok"})");
}

// The client's going away cancels the request's call, quietly: a call not
// yet made is never made, one waiting on the service is abandoned.
TEST_F(GatewayApp, ClientGoneAbandonsTheCall) {
    auto land = request("POST", "/qel-api/gateway/nav/cmd/land", kJson);
    land.client_gone = StopRegistry::create();
    // Stopped before the request is served, so the call is never sent.
    land.client_gone->stop();
    qel_gateway_test::serve(*rt_, app_, land, std::make_shared<FakeBody>("{}"));
    EXPECT_TRUE(nav_->received().empty());

    // hold keeps the land call waiting at the navigation peer until it is abandoned.
    nav_->hold("/qel.nav.NavigationManager/CommandLand");
    land.client_gone = StopRegistry::create();
    auto pending = qel_test_support::start(*rt_, app_(land, std::make_shared<FakeBody>("{}")));
    // Stopping only after the request has reached the peer covers the in-flight case.
    ASSERT_TRUE(nav_->wait_for_requests(1));
    land.client_gone->stop();
    qel_test_support::get_within(pending);
    // The peer sees its one held call abandoned, and nothing is logged.
    EXPECT_TRUE(nav_->wait_abandoned(1));
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

TEST_F(GatewayApp, StoppingRunDropsItsRequestsUnansweredAndQuiet) {
    // The run is stopped before the request starts.
    stops_->stop();
    auto pending = qel_test_support::start(
        *rt_, app_(request("POST", "/qel-api/gateway/nav/cmd/land", kJson), std::make_shared<FakeBody>("{}")));
    rt_.reset();  // the service's teardown
    // A future_error is what a future reports when its promise is destroyed without a value.
    EXPECT_THROW(qel_test_support::get_within(pending), std::future_error);  // no answer: the request went down with the run
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
    // The stopped run never called navigation.
    EXPECT_TRUE(nav_->received().empty());
}

}  // namespace
}  // namespace qel_api_gateway
