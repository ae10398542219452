// The observer's operations over real gRPC: a server built from the
// observer's route table on a free port, driven through the services' own
// observer client and through a raw client that sends any path and frames.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "observer/grpc_service.hpp"
#include "observer/routes.hpp"
#include "observer/state.hpp"
#include "observer_test_support.hpp"
#include "rpc/observer_client.hpp"
#include "support/grpc_calls.hpp"
#include "support/recording_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/served_routes.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_observer::ObserverServiceImpl;
using qel_api_observer::ServiceID;
using qel_api_observer::ServiceState;
using qel_api_observer::state::Observer;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::ErrorCode;
using qel_api_utils::Result;
using qel_api_utils::SocketAddr;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::StopRegistry;
using qel_observer_test::await_pending;
using qel_test_support::RawCallCase;
using qel_test_support::start;
using qel_test_support::get_within;

namespace {

// One observer served on a free loopback port.
class ObserverServer {
public:
    // The initializer reads observer_ while building served_, which works only because observer_
    // is declared above served_ and so is constructed first. The route table is built from a
    // service that shares that observer and applies wait_limit to every WaitForService call.
    // Passing 0 lets the served routes pick a free loopback port.
    explicit ObserverServer(std::chrono::steady_clock::duration wait_limit)
        : served_(qel_api_observer::observer_routes(std::make_shared<ObserverServiceImpl>(observer_, wait_limit)), 0,
                  3) {}

    Runtime& rt() { return served_.runtime(); }
    Observer& observer() { return *observer_; }
    std::uint16_t port() const { return served_.port(); }

    // Each call connects a fresh client and blocks until the connect finishes. A StopRegistry,
    // when given, goes to the client so the test can stop that client's calls from outside while
    // other clients keep working.
    ObserverServiceClient client(std::shared_ptr<StopRegistry> stops = nullptr) {
        auto connected = get_within(start(rt(), ObserverServiceClient::connect(SocketAddr{port()}, std::move(stops))));
        EXPECT_TRUE(connected.ok());
        return std::move(*connected);
    }

private:
    // Shared with the service impl, so a test can read snapshots and pending-wait counts of the
    // same registry the server changes.
    std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
    qel_test_support::ServedRoutes served_;
};

// An answer as the client saw it: Ok, or the status code and message; for
// WaitForService also `ready`.
struct Answer {
    // Defaults to Ok with empty text, so a successful reply that carries no payload compares equal
    // to kEmpty.
    ErrorCode code = ErrorCode::Ok;
    std::string text;
    // Set only from a ReadyResponse; for every other reply it stays false, which is the only field
    // that tells kReady and kEmpty apart.
    bool ready = false;
    // Compares code, text and ready together, so a test fails on a wrong message just as on a
    // wrong code.
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Lets gtest print both sides of a failed Answer comparison; the code is shown as its underlying
// integer.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << "{code " << static_cast<int>(a.code) << ", \"" << a.text << "\", ready " << a.ready << "}";
}

// Collapses any client result to an Answer: an error keeps its code and text, a successful
// ReadyResponse keeps its flag, and any other success becomes kEmpty.
template <class T>
Answer answer_of(const Result<T>& r) {
    if (!r.ok()) return {r.error().code, r.error().text};
    // The ready() call compiles only for ReadyResponse, so the branch must be discarded at compile
    // time for every other result type.
    if constexpr (std::is_same_v<T, qel::observer::ReadyResponse>) {
        return {ErrorCode::Ok, "", r->ready()};
    } else {
        return {};
    }
}

enum class Op { Wait, Ready, Failed, Drone };

// Starts the chosen client call on the runtime and blocks through get_within, so the steps of a
// script never overlap.
Answer call(Runtime& rt, const ObserverServiceClient& client, Op op, const std::string& name) {
    switch (op) {
        case Op::Wait:
            return answer_of(get_within(start(rt, client.wait_for_service(name))));
        case Op::Ready:
            return answer_of(get_within(start(rt, client.notify_ready(name))));
        case Op::Failed:
            return answer_of(get_within(start(rt, client.notify_failed(name))));
        case Op::Drone:
            return answer_of(get_within(start(rt, client.notify_drone_selected(name))));
    }
    // Reached only for a value outside the four enumerators, and answers as an empty success.
    return {};
}

const Answer kReady{ErrorCode::Ok, "", true};
const Answer kEmpty{};
// NotifyReady refused because the service is not in Starting, for example a second report or a
// report nobody waited for.
const Answer kNotStarting{ErrorCode::FailedPrecondition, "не удалось перевести сервис в статус запущенного"};
// What a WaitForService gets once the server's wait limit passes without the service becoming
// startable.
const Answer kTimedOut{ErrorCode::DeadlineExceeded, "превышено время ожидания для запуска"};

struct Step {
    Op op;
    std::string name;
    Answer expected;
};

// One client serves the whole script, so each step sees the registry exactly as the earlier steps
// left it.
void run_script(ObserverServer& server, const std::vector<Step>& steps) {
    auto client = server.client();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Names the step's index and service, so a failure inside a long row points at the exact
        // call.
        SCOPED_TRACE("step " + std::to_string(i) + " \"" + steps[i].name + "\"");
        EXPECT_EQ(call(server.rt(), client, steps[i].op, steps[i].name), steps[i].expected);
    }
}

}  // namespace

TEST(ObserverService, AnswersEachOperationAsTheRegistryStands) {
    // The sink is installed process-wide, so it is cleared first to count only lines written
    // during this test.
    auto& sink = qel_test_support::RecordingSink::installed();
    sink.clear();
    // For example, the first row: Wait on config passes at once (CanStart) and moves it to
    // Starting, Ready moves it to Running and promotes msp to CanStart, the second Ready is
    // refused because config is no longer Starting, and the last Wait passes on Running. That
    // leaves Running, CanStart, Waiting, Waiting, Waiting.
    const struct Row {
        const char* name;
        std::vector<Step> steps;
        std::array<ServiceState, 5> states;  // afterwards, C M V N G
    } rows[] = {
        {"config starts at once, then reports ready once",
         {{Op::Wait, "config", kReady}, {Op::Ready, "config", kEmpty}, {Op::Ready, "config", kNotStarting},
          {Op::Wait, "config", kReady}},
         {ServiceState::Running, ServiceState::CanStart, ServiceState::Waiting, ServiceState::Waiting,
          ServiceState::Waiting}},
        {"unknown names: English for the wait, Russian for the notifications",
         {{Op::Wait, "Config", {ErrorCode::InvalidArgument, "unknown service: Config"}},
          {Op::Wait, "CONFIG", {ErrorCode::InvalidArgument, "unknown service: CONFIG"}},
          {Op::Wait, "", {ErrorCode::InvalidArgument, "unknown service: "}},
          {Op::Ready, "Msp", {ErrorCode::InvalidArgument, "неизвестный сервис: Msp"}},
          {Op::Failed, "camera", {ErrorCode::InvalidArgument, "неизвестный сервис: camera"}}},
         {ServiceState::CanStart, ServiceState::Waiting, ServiceState::Waiting, ServiceState::Waiting,
          ServiceState::Waiting}},
        {"ready for a service nobody waited for is refused and changes nothing",
         {{Op::Ready, "config", kNotStarting}},
         {ServiceState::CanStart, ServiceState::Waiting, ServiceState::Waiting, ServiceState::Waiting,
          ServiceState::Waiting}},
        {"drone selection takes any board, twice; failures are accepted twice",
         {{Op::Wait, "config", kReady}, {Op::Ready, "config", kEmpty}, {Op::Drone, "", kEmpty},
          {Op::Drone, "board", kEmpty}, {Op::Failed, "vision", kEmpty}, {Op::Failed, "vision", kEmpty},
          {Op::Ready, "vision", kNotStarting}},
         {ServiceState::Running, ServiceState::CanStart, ServiceState::Failed, ServiceState::Waiting,
          ServiceState::Failed}},
        {"msp failure fails every service",
         {{Op::Wait, "config", kReady}, {Op::Ready, "config", kEmpty}, {Op::Failed, "msp", kEmpty},
          {Op::Ready, "config", kNotStarting}},
         {ServiceState::Failed, ServiceState::Failed, ServiceState::Failed, ServiceState::Failed,
          ServiceState::Failed}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server per row keeps rows from sharing registry state. The one-hour limit means no
        // wait in these scripts can end by time-out.
        ObserverServer server(1h);
        run_script(server, row.steps);
        EXPECT_EQ(server.observer().snapshot().states, row.states);
    }
    EXPECT_TRUE(sink.lines().empty()) << "the operations write no line, failing or not";
}

TEST(ObserverService, WaitTimesOutWithoutChangingState) {
    auto& sink = qel_test_support::RecordingSink::installed();
    sink.clear();
    // A short limit, so every wait that cannot pass ends quickly with kTimedOut.
    ObserverServer server(200ms);
    const std::vector<Step> steps = {
        {Op::Wait, "gateway", kTimedOut},          // outside services never report
        {Op::Wait, "config", kReady},
        {Op::Wait, "config", kTimedOut},           // Starting keeps a wait going
        {Op::Failed, "vision", kEmpty},
        {Op::Wait, "vision", kTimedOut},           // Failed gets no earlier answer
        {Op::Ready, "config", kEmpty},             // still Starting after the time-out
    };
    run_script(server, steps);
    // Index 1 is msp. CanStart there shows that the last Ready really moved config to Running and
    // promoted msp.
    EXPECT_EQ(server.observer().snapshot().states[1], ServiceState::CanStart);
    EXPECT_TRUE(sink.lines().empty());
}

TEST(ObserverService, PendingWaitsEndWhenTheirDependencyReportsReady) {
    ObserverServer server(1h);
    auto client = server.client();
    // The first wait moves config to Starting, so the waits below find config not yet running and
    // must pend.
    ASSERT_EQ(call(server.rt(), client, Op::Wait, "config"), kReady);

    // Two waits for msp and one more for config, all pending on config.
    auto msp1 = start(server.rt(), client.wait_for_service("msp"));
    // Started without blocking. The two msp waits and the config wait stay pending until config
    // reports ready.
    auto msp2 = start(server.rt(), client.wait_for_service("msp"));
    auto config = start(server.rt(), client.wait_for_service("config"));
    // Without this the waits might reach the server after the Ready and pass at once, so the
    // pending path would go untested.
    ASSERT_TRUE(await_pending(server.observer(), ServiceID::Msp, 2));
    ASSERT_TRUE(await_pending(server.observer(), ServiceID::Config, 1));

    ASSERT_EQ(call(server.rt(), client, Op::Ready, "config"), kEmpty);
    EXPECT_EQ(answer_of(get_within(msp1)), kReady);
    EXPECT_EQ(answer_of(get_within(msp2)), kReady);
    EXPECT_EQ(answer_of(get_within(config)), kReady);
    const auto states = server.observer().snapshot().states;
    EXPECT_EQ(states[0], ServiceState::Running);
    // Index 1 is msp. The first msp wait to pass moved msp from CanStart to Starting, and the
    // second still passed on Starting's predecessor state having been reached.
    EXPECT_EQ(states[1], ServiceState::Starting) << "both msp waits passed, the first moved it on";
}

TEST(ObserverService, AbandonedWaitChangesNothing) {
    ObserverServer server(1h);
    auto client = server.client();
    ASSERT_EQ(call(server.rt(), client, Op::Wait, "config"), kReady);

    // A separate registry stops only this caller's calls, leaving the main client free for the
    // Ready below.
    auto caller_stops = StopRegistry::create();
    auto leaving = server.client(caller_stops);
    auto abandoned = start(server.rt(), leaving.wait_for_service("msp"));
    ASSERT_TRUE(await_pending(server.observer(), ServiceID::Msp, 1));
    caller_stops->stop();
    // Stopping the registry ends the client's call locally with Cancelled.
    EXPECT_EQ(answer_of(get_within(abandoned)).code, ErrorCode::Cancelled);
    // Waiting for a count of zero checks that the server dropped its wait once the caller left.
    EXPECT_TRUE(await_pending(server.observer(), ServiceID::Msp, 0)) << "the server side of the call still waits";

    ASSERT_EQ(call(server.rt(), client, Op::Ready, "config"), kEmpty);
    // Had the abandoned wait still been pending, config's Ready would have let it pass and moved
    // msp to Starting.
    EXPECT_EQ(server.observer().snapshot().states[1], ServiceState::CanStart)
        << "nobody was told msp may start, so it must not be Starting";
}

// --- the route table on the wire -------------------------------------------

namespace {

std::string name_field(const std::string& name) {
    // Encodes a protobuf length-delimited field 1 with a one-byte length, so it is valid only for
    // names shorter than 128 bytes.
    return std::string{0x0a, static_cast<char>(name.size())} + name;
}

}  // namespace

TEST(ObserverService, RoutesExactPathsOnly) {
    const std::string kTrue = std::string{0x08, 0x01};  // ReadyResponse{ready: true}
    // config_after shows whether a handler really ran. A WaitForService that passed leaves config
    // Starting, while a refused or undecodable call leaves it CanStart.
    const struct Row {
        RawCallCase call;
        ServiceState config_after;
    } rows[] = {
        {{"wait for config", "/qel.observer.ObserverService/WaitForService", {name_field("config")},
          grpc::StatusCode::OK, "", {kTrue}},
         ServiceState::Starting},
        {{"a query is not part of the path", "/qel.observer.ObserverService/WaitForService?x=1",
          {name_field("config")}, grpc::StatusCode::OK, "", {kTrue}},
         ServiceState::Starting},
        {{"second frame decoded and dropped", "/qel.observer.ObserverService/WaitForService",
          {name_field("config"), name_field("nav")}, grpc::StatusCode::OK, "", {kTrue}},
         ServiceState::Starting},
        {{"empty reply is one empty frame", "/qel.observer.ObserverService/NotifyDroneSelected", {""},
          grpc::StatusCode::OK, "", {""}},
         ServiceState::CanStart},
        {{"method name in another case", "/qel.observer.ObserverService/waitForService", {name_field("config")},
          grpc::StatusCode::UNIMPLEMENTED, "", {}},
         ServiceState::CanStart},
        {{"trailing slash", "/qel.observer.ObserverService/WaitForService/", {name_field("config")},
          grpc::StatusCode::UNIMPLEMENTED, "", {}},
         ServiceState::CanStart},
        {{"no request message", "/qel.observer.ObserverService/WaitForService", {}, grpc::StatusCode::INTERNAL,
          "Missing request message.", {}},
         ServiceState::CanStart},
        {{"name that is not UTF-8", "/qel.observer.ObserverService/WaitForService",
          {std::string{0x0a, 0x01, '\xff'}}, grpc::StatusCode::INTERNAL,
          "failed to decode Protobuf message: ServiceRequest.service_name: invalid string value: data is not UTF-8 "
          "encoded",
          {}},
         ServiceState::CanStart},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call.name);
        ObserverServer server(1h);
        // Sends the row's path and frames through a raw client on the server's port and checks the
        // reply the row describes.
        qel_test_support::expect_raw_call(server.port(), row.call);
        // Index 0 is config.
        EXPECT_EQ(server.observer().snapshot().states[0], row.config_after);
    }
}
