// Every vision route through HTTP against the gateway's main task and the
// vision stand-in: the document, the call the service received, and the
// limit on one reply (4 MiB as encoded).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qel/vis.pb.h"
#include "served_gateway.hpp"

namespace qel_gateway_test {
namespace {

using qel_test_support::take_log_lines;

// Each expected service path is this prefix plus a method name, and received() strips the prefix
// back off so rows can compare bare method names.
constexpr const char* kVis = "/qel.vis.VisionManager/";
// 4 MiB (4,194,304 bytes) is the largest reply the gateway accepts. The over-limit case below
// sends kLimit + 1, and the expected log line quotes 4194305 against 4194304.
constexpr std::size_t kLimit = 4'194'304;

class VisRoutes : public ServedGateway {
protected:
    // The methods the stand-in was called on since it was last cleared.
    std::vector<std::string> received() const {
        // Every recorded request must be "{}", even for a row whose HTTP call carried a query and
        // a non-JSON body. The vision routes forward no part of the HTTP request.
        std::vector<std::string> methods;
        for (const auto& call : peers_.vis->received()) {
            EXPECT_EQ(call.request, "{}");
            methods.push_back(call.path.substr(std::string(kVis).size()));
        }
        // Clearing after reading makes each call report only what arrived since the previous call,
        // which lets a row check for exactly one service call per request.
        peers_.vis->clear_received();
        return methods;
    }
};

struct Row {
    const char* name;
    Call call;
    const char* method;                            // of the vision service
    const google::protobuf::Message* reply;        // instead of the canned one
    std::string answer;
};

TEST_F(VisRoutes, EveryRouteAnswersItsDocument) {
    using namespace qel::vis;
    // Default-built records: their answers show zeros, empty arrays, and null for unset nested
    // records.
    const ImageData no_image;
    const ArucoData no_markers;
    const QRCodeData no_codes;
    const BlobData no_blobs;
    const CameraParameters no_camera;
    CameraParameters default_intrinsics;
    // Calling mutable_intrinsics() marks the nested record present though all its fields stay at
    // defaults. The answer then shows an object of zeros instead of null, so presence alone
    // decides between null and an object.
    default_intrinsics.mutable_intrinsics();
    ArucoData bare_markers;
    auto* bare = bare_markers.add_markers();
    // The largest u32 id must come through whole. A NaN confidence is answered as null, while the
    // second marker's unset confidence is answered as 0.0.
    bare->set_id(4294967295u);
    bare->set_confidence(std::nanf(""));
    // 0.1f written out as a double becomes 0.10000000149011612 in the answer.
    bare_markers.add_markers()->set_size(0.1f);
    QRCodeData escaped;
    auto* code = escaped.add_codes();
    // The quote and newline are escaped in the answer, while the Cyrillic text is kept as is.
    code->set_data("дрон \"A\"\n");
    code->set_pos_x(-1);
    escaped.add_codes()->set_data("B");
    BlobData two_blobs;
    // Ids 9 then 3 show that the answer keeps the reply's order instead of sorting.
    two_blobs.add_blobs()->set_id(9);
    two_blobs.add_blobs()->set_id(3);

    const Row rows[] = {
        {"image", get("/vis/image"), "GetImage", nullptr, R"({"data":[0,127,255,1,2,3],"height":1,"width":2})"},
        {"arucos", get("/vis/arucos"), "GetArucos", nullptr,
         R"({"markers":[{"center":{"x":2.0,"y":3.0},"confidence":0.75,"corners":[{"x":1.0,"y":2.0},{"x":3.0,"y":2.0},)"
         R"({"x":3.0,"y":4.0}],"dictionary":"DICT_4X4_50","id":7,"orientation":null,)"
         R"("position":{"x":0.0,"y":0.0,"z":1.5},"size":0.5,"timestamp":1000}]})"},
        {"qrcodes", get("/vis/qrcodes"), "GetQRCodes", nullptr, R"({"codes":[{"data":"QEL","pos_x":10,"pos_y":-5}]})"},
        {"blobs", get("/vis/blobs"), "GetBlobs", nullptr, R"({"blobs":[{"id":1,"pos_x":-12,"pos_y":7,"size":2.5}]})"},
        {"camera parameters", get("/vis/camera_parameters"), "GetCameraParameters", nullptr,
         R"({"brightness":0.5,"contrast":0.0,"fps":30,"height":480,)"
         R"("intrinsics":{"cx":320,"cy":240,"distortion":[0.25,-0.125],"fx":500,"fy":500},"saturation":0.0,"width":640})"},

        {"empty image", get("/vis/image"), "GetImage", &no_image, R"({"data":[],"height":0,"width":0})"},
        {"no markers", get("/vis/arucos"), "GetArucos", &no_markers, R"({"markers":[]})"},
        {"no codes", get("/vis/qrcodes"), "GetQRCodes", &no_codes, R"({"codes":[]})"},
        {"no blobs", get("/vis/blobs"), "GetBlobs", &no_blobs, R"({"blobs":[]})"},
        {"camera without intrinsics", get("/vis/camera_parameters"), "GetCameraParameters", &no_camera,
         R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":null,"saturation":0.0,"width":0})"},
        {"default intrinsics are present", get("/vis/camera_parameters"), "GetCameraParameters", &default_intrinsics,
         R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,)"
         R"("intrinsics":{"cx":0,"cy":0,"distortion":[],"fx":0,"fy":0},"saturation":0.0,"width":0})"},
        {"markers without parts, in order", get("/vis/arucos"), "GetArucos", &bare_markers,
         R"({"markers":[{"center":null,"confidence":null,"corners":[],"dictionary":"","id":4294967295,)"
         R"("orientation":null,"position":null,"size":0.0,"timestamp":0},)"
         R"({"center":null,"confidence":0.0,"corners":[],"dictionary":"","id":0,)"
         R"("orientation":null,"position":null,"size":0.10000000149011612,"timestamp":0}]})"},
        {"code text escaped, Cyrillic kept", get("/vis/qrcodes"), "GetQRCodes", &escaped,
         R"({"codes":[{"data":"дрон \"A\"\n","pos_x":-1,"pos_y":0},{"data":"B","pos_x":0,"pos_y":0}]})"},
        {"blobs in order", get("/vis/blobs"), "GetBlobs", &two_blobs,
         R"({"blobs":[{"id":9,"pos_x":0,"pos_y":0,"size":0.0},{"id":3,"pos_x":0,"pos_y":0,"size":0.0}]})"},

        {"query and a body that is not JSON", {"GET", "/vis/blobs?x=1", "not JSON", "text/plain"}, "GetBlobs",
         nullptr, R"({"blobs":[{"id":1,"pos_x":-12,"pos_y":7,"size":2.5}]})"},
        {"HEAD makes the call", {"HEAD", "/vis/qrcodes"}, "GetQRCodes", nullptr, ""},
    };
    // Each row runs over both protocols. The override is set before the request and reset after
    // it, so it never leaks into the next protocol or row.
    for (const Row& row : rows) {
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            SCOPED_TRACE(fmt::format("{} over {}", row.name, name_of(protocol)));
            const std::string path = std::string(kVis) + row.method;
            if (row.reply) peers_.vis->set_reply(path, *row.reply);
            expect_answer(protocol, row.call, {200, row.answer});
            EXPECT_EQ(received(), std::vector<std::string>{row.method});
            peers_.vis->reset(path);
        }
    }

    // Other methods are not routed.
    const auto post = send(Protocol::Http1, {"POST", "/vis/image", "{}"});
    // A POST to a GET route is refused with 405 and `allow: GET,HEAD`, reaches no service, and
    // logs nothing.
    EXPECT_EQ(post.status, 405u);
    EXPECT_TRUE(post.header("allow") && *post.header("allow") == "GET,HEAD");
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

// {"data":[0,1,...,255,0,1,...],"height":0,"width":0} for `n` data bytes
// counting up modulo 256: its length, without building it.
std::size_t counting_image_document_size(std::size_t n) {
    // Decimal width of a byte value: 0–9 take 1 digit, 10–99 take 2, 100–255 take 3.
    const auto digits = [](std::size_t byte) { return byte < 10 ? 1u : byte < 100 ? 2u : 3u; };
    std::size_t per_cycle = 0;
    // One full cycle of 0..255 takes 10·1 + 90·2 + 156·3 = 658 digits.
    for (std::size_t b = 0; b < 256; ++b) per_cycle += digits(b);
    // Full cycles count 658 each, and the remaining n % 256 values are summed one by one.
    std::size_t text = (n / 256) * per_cycle;
    for (std::size_t b = 0; b < n % 256; ++b) text += digits(b);
    const std::string frame = R"({"data":[],"height":0,"width":0})";
    // The empty frame is 32 characters. For n = 3, that gives 32 + 3 digits + 2 commas = 37, which
    // is the length of {"data":[0,1,2],"height":0,"width":0}.
    return frame.size() + text + (n - 1);  // commas between elements
}

TEST_F(VisRoutes, ReplyLimitIsFourMebibytesAsEncoded) {
    const std::string path = std::string(kVis) + "GetImage";
    // A reply that encodes to exactly the limit must still be answered in full with 200.
    const auto largest = qel_test_support::image_of_encoded_size(kLimit);
    const std::size_t n = largest.data().size();
    peers_.vis->set_reply(path, largest);
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        SCOPED_TRACE(name_of(protocol));
        const auto reply = send(protocol, get("/vis/image"));
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body.size(), counting_image_document_size(n));
        EXPECT_TRUE(reply.body.starts_with(R"({"data":[0,1,2,)"));
        // The last bytes counted n-3, n-2, n-1 modulo 256.
        const std::string tail = fmt::format(R"({},{},{}],"height":0,"width":0}})", (n - 3) % 256, (n - 2) % 256,
                                             (n - 1) % 256);
        EXPECT_TRUE(reply.body.ends_with(tail)) << reply.body.substr(reply.body.size() - 60);
        // The declared length must match the body actually received over both protocols.
        EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
    }

    // One byte over the limit gives an empty 500 and one log line per protocol.
    peers_.vis->set_reply(path, qel_test_support::image_of_encoded_size(kLimit + 1));
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        SCOPED_TRACE(name_of(protocol));
        expect_answer(protocol, get("/vis/image"), {500, ""});
        EXPECT_EQ(take_log_lines(kVisTarget),
                  std::vector<std::string>{"gRPC: code: 'Operation was attempted past the valid range', message: "
                                           "\"Error, decoded message length too large: found 4194305 bytes, the "
                                           "limit is: 4194304 bytes\""});
    }
    // Four calls reached the service: two within the limit and two over it, so the oversized
    // replies were still requested.
    EXPECT_EQ(received().size(), 4u);
    // Apart from the lines already taken above, the sink holds nothing.
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

TEST_F(VisRoutes, ServiceStatusIsAnEmpty500AndOneLine) {
    // A service status becomes an empty 500, and the log line carries the status description and
    // its message verbatim.
    peers_.vis->set_status(std::string(kVis) + "GetArucos", qel_api_utils::Error::unavailable("камера занята"));
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        SCOPED_TRACE(name_of(protocol));
        expect_answer(protocol, get("/vis/arucos"), {500, ""});
        EXPECT_EQ(take_log_lines(kVisTarget),
                  std::vector<std::string>{
                      "gRPC: code: 'The service is currently unavailable', message: \"камера занята\""});
    }
}

// One HTTP/2 frame: the 9-byte header, then the payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    // The 9-byte frame header holds a 24-bit big-endian payload length, the type, the flags, then
    // the 32-bit big-endian stream id.
    std::string frame{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                      static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags),
                      static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                      static_cast<char>(stream)};
    return frame + payload;
}

// The client preface, empty SETTINGS and GET `path` on stream 1 (HPACK:
// :method GET and :scheme http from the static table, :path and :authority
// as literals not indexed).
std::string h2_get(const std::string& path) {
    const std::string authority = "localhost";
    // 0x82 and 0x86 are static entries. 0x04 and 0x01 are literals named by static indices 4
    // (:path) and 1 (:authority). Each length fits the one-byte prefix only while it is under 127.
    const std::string block = std::string("\x82\x86\x04") + static_cast<char>(path.size()) + path + "\x01" +
                              static_cast<char>(authority.size()) + authority;
    // SETTINGS is type 0x4 on stream 0. HEADERS is type 0x1 with flags 0x5 (END_STREAM |
    // END_HEADERS), opening stream 1 as a complete GET.
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "") + h2_frame(0x1, 0x5, 1, block);
}

// A client that leaves while its call waits on the service: the call is
// cancelled, and the service sees it abandoned.
TEST_F(VisRoutes, ClientLeavingAbandonsItsCall) {
    // Holding GetImage keeps each call waiting at the service, so the client can leave while it is
    // still in flight.
    peers_.vis->hold(std::string(kVis) + "GetImage");
    const std::string path = "/qel-api/gateway/vis/image";
    // RST_STREAM is type 0x3, and its 4-byte error code 8 is CANCEL.
    const std::string rst_cancel = h2_frame(0x3, 0, 1, std::string("\0\0\0\x08", 4));
    const struct {
        const char* name;
        std::string request;
        std::string leave;  // sent to leave; nothing: the connection is closed
    } rows[] = {
        {"HTTP/1.1, connection closed", "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
        {"HTTP/2, stream reset", h2_get(path), rst_cancel},
        {"HTTP/2, connection closed", h2_get(path), ""},
    };
    std::size_t count = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++count;
        // Each row opens a fresh connection, so leaving affects only that row's call.
        qel_http_test::RawClient client(port_);
        client.send(row.request);
        ASSERT_TRUE(peers_.vis->wait_for_requests(count));
        if (row.leave.empty()) {
            client.close();
        } else {
            client.send(row.leave);
        }
        ASSERT_TRUE(peers_.vis->wait_abandoned(count));
    }
    // A client leaving is not logged.
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

}  // namespace
}  // namespace qel_gateway_test
