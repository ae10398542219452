// The shared dispatcher, driven by a raw gRPC client that can send no frame,
// several frames or bytes that do not decode, against a small observer-like
// route table whose operations count their calls.

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "qel/observer.pb.h"
#include "rpc/server.hpp"
#include "support/grpc_calls.hpp"
#include "support/run_coroutine.hpp"
#include "support/served_routes.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/oneshot.hpp"

namespace asio = boost::asio;
using qel_api_rpc::GrpcServer;
using qel_api_rpc::unary_route;
using qel_api_rpc::UnaryRoute;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::CallStops;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::StopRegistry;
using qel_test_support::raw_call;
using qel_test_support::RawCall;
using qel_test_support::RawCallCase;
using qel_test_support::RawOutcome;
using qel_test_support::get_within;

namespace {

// Routes match these paths exactly. The rows below that change the case, add a trailing slash or
// stop at the service prefix all expect UNIMPLEMENTED.
constexpr auto kWait = "/qel.observer.ObserverService/WaitForService";
constexpr auto kReady = "/qel.observer.ObserverService/NotifyReady";
constexpr auto kFailed = "/qel.observer.ObserverService/NotifyFailed";

// What the operations saw, shared with the test thread.
struct Calls {
    // Operations record from the server's threads while the test reads through seen(), so both go
    // through this lock.
    std::mutex mutex;
    std::vector<std::string> names;
    // A promise can be set only once, and the fixture is built fresh for each test, so each test
    // may start at most one "block" call.
    std::promise<void> blocked_started;
    std::promise<bool> blocked_ended;  // true when it saw its call stop
    std::function<bool()> on_executor;  // whether this thread runs the server's executor

    void record(const std::string& name) {
        std::lock_guard lock(mutex);
        names.push_back(name);
    }
    // Returns a copy taken under the lock, so the caller can slice it while later calls keep
    // recording.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return names;
    }
};

// "go" is ready, "late" fails as the observer does on its time limit,
// "block" waits until its call is abandoned; anything else is not ready.
asio::awaitable<Result<qel::observer::ReadyResponse>> wait_for_service(std::shared_ptr<Calls> calls,
                                                                       qel::observer::ServiceRequest request,
                                                                       CallStops stops) {
    // The name is recorded before any branch, so "late" and "block" calls also appear in names.
    calls->record(request.service_name());
    if (request.service_name() == "late") {
        co_return Error::deadline_exceeded("превышено время ожидания для запуска");
    }
    if (request.service_name() == "block") {
        auto [tx, rx] = qel_api_utils::sync::make_oneshot<int>();
        // The sender sits in a shared box, so the lambda handed to on_stop can hold a pointer to
        // it and send through that pointer.
        auto tx_box = std::make_shared<std::optional<qel_api_utils::sync::OneShotSender<int>>>(std::move(tx));
        auto registration = stops->on_stop([tx_box] { (*tx_box)->send(1); });
        // Tells the test the operation has registered its stop action and is about to wait, so a
        // cancel or stop sent after this point reaches it.
        calls->blocked_started.set_value();
        co_await rx.async_receive(asio::use_awaitable);
        // The tests expect true, meaning the wait ended because the call's stops were stopped, not
        // for some other reason.
        calls->blocked_ended.set_value(stops->stopped());
        co_return qel_api_utils::runtime::abandoned_error();
    }
    // Only "go" gives ready true, whose encoding is the expected "\x08\x01". Any other name gives
    // ready false, which proto3 encodes as nothing, so those rows expect an empty reply.
    qel::observer::ReadyResponse reply;
    reply.set_ready(request.service_name() == "go");
    co_return reply;
}

asio::awaitable<Result<google::protobuf::Empty>> notify_ready(std::shared_ptr<Calls> calls,
                                                              qel::observer::NotifyRequest request) {
    // The "ready:" prefix lets the rows tell which route handled a call with the same name.
    calls->record("ready:" + request.service_name());
    co_return google::protobuf::Empty();
}

// Answers at once, with a plain Result: made on the executor all the same.
Result<google::protobuf::Empty> notify_failed(const std::shared_ptr<Calls>& calls) {
    // on_executor is set in DispatcherTest::SetUp. Called before that, the empty std::function
    // would throw std::bad_function_call.
    calls->record(calls->on_executor() ? "failed, on the executor" : "failed, elsewhere");
    return google::protobuf::Empty();
}

// Each route has a different operation shape: a coroutine taking the request and stops, a
// coroutine taking only the request, and a plain function taking neither. unary_route accepts each
// of these lambda shapes.
std::vector<UnaryRoute> routes(const std::shared_ptr<Calls>& calls) {
    return {
        unary_route<qel::observer::ServiceRequest, qel::observer::ReadyResponse>(
            kWait, [calls](qel::observer::ServiceRequest r, CallStops s) {
                return wait_for_service(calls, std::move(r), std::move(s));
            }),
        unary_route<qel::observer::NotifyRequest, google::protobuf::Empty>(
            kReady, [calls](qel::observer::NotifyRequest r) { return notify_ready(calls, std::move(r)); }),
        unary_route<qel::observer::FailedRequest, google::protobuf::Empty>(kFailed,
                                                                           [calls] { return notify_failed(calls); }),
    };
}

// Hand-encodes a ServiceRequest as the key byte 0x0A, a one-byte length and then the name, so
// name_frame("go") gives 0x0A, 0x02, 'g', 'o'. Only names shorter than 128 bytes fit, because a
// longer length needs more than one varint byte.
std::string name_frame(const std::string& name) {
    std::string out = "\x0A";
    out.push_back(static_cast<char>(name.size()));
    return out + name;
}

// A ServiceRequest whose encoding is exactly `size` bytes (size > 5).
std::string request_of_size(std::size_t size) {
    const std::size_t name_len = size - 5;  // key + 4-byte length varint
    std::string out = "\x0A";
    std::size_t v = name_len;
    // Writes the length as a padded 4-byte varint, so the header is always 5 bytes. For example,
    // size 10 gives name_len 5 and the bytes 0x85 0x80 0x80 0x00, for 1 + 4 + 5 = 10 bytes in
    // total.
    for (int i = 0; i < 4; ++i) {
        std::uint8_t byte = v & 0x7F;
        v >>= 7;
        // The continuation bit goes on the first three bytes only. Four 7-bit groups hold lengths
        // up to 2^28 - 1, which covers the sizes used here.
        if (i < 3) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    }
    return out + std::string(name_len, 'a');
}

// Members are initialised in declaration order, so calls_ already exists when served_ builds its
// routes from it. Each test gets a fresh Calls and a fresh server.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Compares against the executor of served_'s runtime, so notify_failed can report whether
        // the dispatcher ran the plain function on that executor.
        calls_->on_executor = [this] { return served_.runtime().executor().running_in_this_thread(); };
    }

    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    qel_test_support::ServedRoutes served_{routes(calls_)};
};

}  // namespace

// Each row makes one raw call and lists the names the operations must have added. Rows that expect
// no names show that nothing ran. The "undecodable second frame" row records nothing even though
// its first frame is good, because every frame is decoded before the operation runs.
TEST_F(DispatcherTest, RoutesByExactPathDecodesEveryFrameAndPassesTheOperationsStatusOn) {
    // Byte 0xFF inside a string field is not valid UTF-8, so the dispatcher's decoding fails with
    // this text and the operation never runs.
    const std::string kUtf8Error =
        "failed to decode Protobuf message: ServiceRequest.service_name: invalid string value: data is not UTF-8 "
        "encoded";
    const struct Row {
        RawCallCase call;
        std::vector<std::string> calls;
    } rows[] = {
        {{"exact path", kWait, {name_frame("go")}, grpc::OK, "", {"\x08\x01"}}, {"go"}},
        {{"query ignored", std::string(kWait) + "?x=1&y", {name_frame("go")}, grpc::OK, "", {"\x08\x01"}}, {"go"}},
        {{"second route", kReady, {name_frame("msp")}, grpc::OK, "", {""}}, {"ready:msp"}},
        {{"operation without request", kFailed, {name_frame("msp")}, grpc::OK, "", {""}}, {"failed, on the executor"}},
        {{"zero-length frame is the all-default request", kWait, {""}, grpc::OK, "", {""}}, {""}},
        {{"extra frame decoded and dropped", kWait, {name_frame("go"), name_frame("x")}, grpc::OK, "", {"\x08\x01"}},
         {"go"}},
        {{"method in another case", "/qel.observer.ObserverService/waitForService", {name_frame("go")},
          grpc::UNIMPLEMENTED, "", {}},
         {}},
        {{"trailing slash", std::string(kWait) + "/", {name_frame("go")}, grpc::UNIMPLEMENTED, "", {}}, {}},
        {{"bare service prefix", "/qel.observer.ObserverService/", {name_frame("go")}, grpc::UNIMPLEMENTED, "", {}},
         {}},
        {{"other service", "/qel.config.ConfigService/GetMSPConfig", {""}, grpc::UNIMPLEMENTED, "", {}}, {}},
        {{"no request message", kWait, {}, grpc::INTERNAL, "Missing request message.", {}}, {}},
        {{"undecodable request", kWait, {std::string("\x0A\x01\xFF", 3)}, grpc::INTERNAL, kUtf8Error, {}}, {}},
        {{"undecodable second frame", kWait, {name_frame("go"), std::string("\x0A\x01\xFF", 3)}, grpc::INTERNAL,
          kUtf8Error, {}},
         {}},
        {{"operation status passed through", kWait, {name_frame("late")}, grpc::DEADLINE_EXCEEDED,
          "превышено время ожидания для запуска", {}},
         {"late"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call.name);
        // Calls accumulates across rows, so only the names added after this count are compared
        // with the row.
        const std::size_t before = calls_->seen().size();
        qel_test_support::expect_raw_call(served_.port(), row.call);
        auto seen = calls_->seen();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + before, seen.end()), row.calls);
    }
}

// A request of exactly 4194304 bytes (4 MiB) reaches the operation. One byte more is refused with
// OUT_OF_RANGE before the operation runs, which is why the count of names stays at 1.
TEST_F(DispatcherTest, LimitsTheRequestMessageTo4MiB) {
    // Here name_len is 4194299, so the 5-byte header plus the name makes exactly 4194304 bytes.
    RawOutcome at_limit = raw_call(served_.port(), kWait, {request_of_size(4194304)});
    EXPECT_EQ(at_limit.code, grpc::OK) << at_limit.message;
    EXPECT_EQ(calls_->seen().size(), 1u);

    RawOutcome over = raw_call(served_.port(), kWait, {request_of_size(4194305)});
    EXPECT_EQ(over.code, grpc::OUT_OF_RANGE);
    EXPECT_EQ(over.message, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
    EXPECT_EQ(calls_->seen().size(), 1u);
}

// Waits until the "block" operation is waiting, then cancels from the client. The client must see
// CANCELLED, and the operation must see its call's stops stopped.
TEST_F(DispatcherTest, CancelledCallIsAnsweredOnceAndStopsItsOperation) {
    auto call = RawCall::start(qel_test_support::raw_channel(served_.port()), kWait, {name_frame("block")});
    get_within(calls_->blocked_started.get_future());
    call->cancel();
    EXPECT_EQ(call->wait().code, grpc::CANCELLED);
    EXPECT_TRUE(get_within(calls_->blocked_ended.get_future()));

    // The server goes on serving.
    EXPECT_EQ(raw_call(served_.port(), kWait, {name_frame("go")}).code, grpc::OK);
}

TEST_F(DispatcherTest, StopEndsWaitAndAbandonsCallsInFlight) {
    // The server's wait is started before the call, so it is already pending when the stop
    // arrives.
    auto waited = qel_test_support::start(served_.runtime(), served_.server().wait());
    auto call = RawCall::start(qel_test_support::raw_channel(served_.port()), kWait, {name_frame("block")});
    get_within(calls_->blocked_started.get_future());

    // Stopping the runtime's registry must both end the wait with Cancelled and stop the operation
    // that is in flight. Only a non-OK status is required of the client's call.
    served_.runtime().stops()->stop();

    Result<void> ended = get_within(waited);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().code, qel_api_utils::ErrorCode::Cancelled);
    EXPECT_NE(call->wait().code, grpc::OK);
    EXPECT_TRUE(get_within(calls_->blocked_ended.get_future()));
}

// Port 0 gets a free port for the first server. A second server on the same port fails with the
// plain "transport error", while check_bind reports the OS error text instead.
TEST(GrpcServerBind, TakenPortIsATransportErrorAndCheckBindNamesTheOsError) {
    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    auto first = GrpcServer::start({0}, {}, (*rt)->executor(), (*rt)->stops());
    ASSERT_TRUE(first.ok());
    const qel_api_utils::SocketAddr taken{(*first)->port()};

    auto second = GrpcServer::start(taken, {}, (*rt)->executor(), (*rt)->stops());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "transport error");

    auto probe = qel_api_rpc::check_bind(taken);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().text, "Address already in use (os error 98)");

    // Destroying the first server releases the port, so check_bind then succeeds on the same
    // address.
    first->reset();
    EXPECT_TRUE(qel_api_rpc::check_bind(taken).ok());
}
