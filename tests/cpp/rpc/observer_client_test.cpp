// The observer client against a fake observer that misbehaves on request.

#include <utility>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cpp/rpc/rpc_test_support.hpp"
#include "rpc/client.hpp"
#include "rpc/observer_client.hpp"
#include "support/run_coroutine.hpp"

using qel_api_rpc::Channel;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::ErrorCode;
using qel_rpc_test::FakeServer;
using qel_rpc_test::runtime;
using qel_test_support::run;

namespace {

// Each row is one wait_for_service call through the same connected client, so a good reply, an
// empty reply, a reply with no message, a reply that does not decode and a non-OK status all come
// back through one path.
TEST(ObserverClient, CarriesRepliesStatusesAndReplyFaults) {
    auto rt = runtime();
    FakeServer fake;
    // FakeServer copies the port the builder reports as selected, which starts at 0, so 0 here
    // means the fake never bound.
    ASSERT_NE(fake.port, 0);
    auto client = run(*rt, ObserverServiceClient::connect({fake.port}, rt->stops()));
    ASSERT_TRUE(client.ok()) << client.error().text;

    // A row with ready set expects success with that value; otherwise the error's code and text
    // must match exactly. The empty name is not one the fake knows, so it gets an empty reply,
    // which the client reads as ready false.
    struct Row {
        const char* name;
        std::optional<bool> ready;  // set when the call succeeds
        ErrorCode code;
        std::string text;
    } rows[] = {
        {"ready", true, ErrorCode::Ok, ""},
        {"", false, ErrorCode::Ok, ""},
        {"nomsg", std::nullopt, ErrorCode::Internal, "Missing response message."},
        {"badwire", std::nullopt, ErrorCode::Internal,
         "failed to decode Protobuf message: ReadyResponse.ready: invalid wire type: LengthDelimited (expected Varint)"},
        {"late", std::nullopt, ErrorCode::DeadlineExceeded, "превышено время ожидания для запуска"},
    };
    // The rows run in order, and the check after the loop reads the fake's second recorded call,
    // which is the empty-name row, so reordering the rows changes what that check sees.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = run(*rt, client->wait_for_service(row.name));
        if (row.ready) {
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(got->ready(), *row.ready);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().code, row.code);
            EXPECT_EQ(got.error().text, row.text);
        }
    }
    // An empty name travels as a zero-length message.
    EXPECT_EQ(fake.received->calls[1].second, "");
}

// Each notification method is called through a member pointer, and the fake must see the expected
// path with exactly these request bytes: a 0x0A byte, the name's length, then the name.
TEST(ObserverClient, SendsEachNotificationOnItsPath) {
    auto rt = runtime();
    FakeServer fake;
    ObserverServiceClient client(Channel::lazy({fake.port}), rt->stops());
    using Call = boost::asio::awaitable<qel_api_utils::Result<void>> (ObserverServiceClient::*)(std::string) const;
    // The third row's bytes are split into two literals because "\x01B" would read B as part of
    // the hex escape.
    struct Row {
        Call call;
        std::string arg;
        std::string path;
        std::string bytes;
    } rows[] = {
        {&ObserverServiceClient::notify_ready, "msp", "/qel.observer.ObserverService/NotifyReady", "\x0A\x03msp"},
        {&ObserverServiceClient::notify_failed, "msp", "/qel.observer.ObserverService/NotifyFailed", "\x0A\x03msp"},
        {&ObserverServiceClient::notify_drone_selected, "B", "/qel.observer.ObserverService/NotifyDroneSelected",
         "\x0A\x01" "B"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto got = run(*rt, (client.*row.call)(row.arg));
        EXPECT_TRUE(got.ok()) << got.error().text;
        // last() returns the newest recorded call, or an empty pair if there is none, so each row
        // checks only the call it just made.
        EXPECT_EQ(fake.received->last(), std::make_pair(row.path, row.bytes));
    }
}

}  // namespace
