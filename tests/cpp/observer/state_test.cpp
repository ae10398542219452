// The readiness registry: promotion, failure spread and the transitions'
// preconditions, checked as publication orders over event sequences; and the
// wait on a service's watch, on a real io_context.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "observer/state.hpp"
#include "observer/types.hpp"
#include "observer_test_support.hpp"
#include "support/recording_sink.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_observer::ServiceID;
using qel_api_observer::ServiceState;
using qel_api_observer::state::Observer;
using qel_api_observer::state::WaitOutcome;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::StopRegistry;
using qel_observer_test::await_pending;
using qel_test_support::get_within;

namespace {

// One- and two-letter aliases keep each table row short. Services appear in the order C M V N G,
// the same order as the snapshot arrays.
constexpr auto C = ServiceID::Config;
constexpr auto M = ServiceID::Msp;
constexpr auto V = ServiceID::Vision;
constexpr auto N = ServiceID::Nav;
constexpr auto G = ServiceID::Gateway;
constexpr auto W = ServiceState::Waiting;
constexpr auto CS = ServiceState::CanStart;
constexpr auto ST = ServiceState::Starting;
constexpr auto R = ServiceState::Running;
constexpr auto F = ServiceState::Failed;

// One call of the observer's publication callback: a service and the state it was published in.
struct Pub {
    ServiceID id;
    ServiceState state;
    friend bool operator==(const Pub&, const Pub&) = default;
};

// Renders publications as name=state pairs, so a failed comparison shows the whole sequence.
std::string show(const std::vector<Pub>& pubs) {
    std::string out;
    for (const auto& p : pubs) {
        out += std::string(qel_api_observer::service_name(p.id)) + "=" +
               std::string(qel_api_observer::state_name(p.state)) + " ";
    }
    return out;
}

enum class Kind { Start, Run, Up, Fail, Drone };
struct Event {
    Kind kind;
    ServiceID id = ServiceID::Config;
};
Event start(ServiceID id) { return {Kind::Start, id}; }
Event run(ServiceID id) { return {Kind::Run, id}; }
Event up(ServiceID id) { return {Kind::Up, id}; }  // WaitForService passed, then NotifyReady
Event fail(ServiceID id) { return {Kind::Fail, id}; }
Event drone() { return {Kind::Drone}; }

// The ASSERT_TRUE calls return only from apply, not from the test. A failed mark_running is
// reported, and the rest of the row still runs.
void apply(Observer& obs, const Event& e) {
    switch (e.kind) {
        case Kind::Start:
            obs.mark_starting(e.id);
            break;
        case Kind::Run:
            ASSERT_TRUE(obs.mark_running(e.id).ok());
            break;
        case Kind::Up:
            // mark_running succeeds only from Starting, so Up has to mark the service starting
            // first.
            obs.mark_starting(e.id);
            ASSERT_TRUE(obs.mark_running(e.id).ok());
            break;
        case Kind::Fail:
            obs.mark_failed(e.id);
            break;
        case Kind::Drone:
            obs.mark_drone_selected();
            break;
    }
}

// An Observer that records its publications.
struct Recorded {
    std::vector<Pub> pubs;
    // pubs is declared first and so is constructed before obs. The callback can then record the
    // constructor's own publication of config as CanStart.
    Observer obs{[this](ServiceID id, ServiceState s) { pubs.push_back({id, s}); }};
};

}  // namespace

TEST(ServiceId, FromNameIsExactLowerCase) {
    const struct {
        const char* name;
        std::optional<ServiceID> id;
    } rows[] = {
        {"config", C},   {"msp", M},        {"vision", V},      {"nav", N},          {"gateway", G},
        {"Config", {}},  {" config", {}},   {"configs", {}},    {"", {}},            {"MSP", {}},
        {"vis", {}},     {"config ", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qel_api_observer::service_id_from_name(row.name), row.id);
    }
    // The view holds "nav" plus a NUL, four bytes in all. It must not match, so the lookup
    // compares the full length rather than stopping at the NUL.
    EXPECT_FALSE(qel_api_observer::service_id_from_name(std::string_view("nav\0", 4)).has_value());
}

TEST(Observer, ConstructionLetsOnlyConfigStart) {
    Recorded r;
    // The constructor publishes exactly once: config may start.
    EXPECT_EQ(r.pubs, (std::vector<Pub>{{C, CS}})) << show(r.pubs);
    const auto snap = r.obs.snapshot();
    EXPECT_FALSE(snap.drone_selected);
    EXPECT_EQ(snap.states, (std::array<ServiceState, 5>{CS, W, W, W, W}));
}

TEST(Observer, TransitionsPublishInOrder) {
    const struct Row {
        const char* name;
        std::vector<Event> setup;   // applied first, not recorded
        std::vector<Event> events;  // recorded
        std::vector<Pub> pubs;
        std::array<ServiceState, 5> states;  // C M V N G afterwards
    } rows[] = {
        {"config running before any drone promotes msp only",
         {}, {start(C), run(C)},
         {{C, ST}, {C, R}, {M, CS}},
         {R, CS, W, W, W}},
        {"drone selected while config starting, then config running promotes msp and vision",
         {start(C)}, {drone(), run(C)},
         {{C, R}, {M, CS}, {V, CS}},
         {R, CS, CS, W, W}},
        {"drone selection after config and msp run promotes vision before nav",
         {up(C), up(M)}, {drone()},
         {{V, CS}, {N, CS}},
         {R, R, CS, CS, W}},
        {"second drone selection promotes nothing new",
         {up(C), drone()}, {drone()},
         {},
         {R, CS, CS, W, W}},
        {"gateway waits for vision and nav, not for a drone of its own",
         {up(C), up(M), drone(), up(V)}, {start(N), run(N)},
         {{N, ST}, {N, R}, {G, CS}},
         {R, R, R, R, CS}},
        {"mark_starting leaves a running service alone",
         {up(C)}, {start(C)},
         {},
         {R, CS, W, W, W}},
        {"mark_starting leaves a waiting service alone",
         {}, {start(M)},
         {},
         {CS, W, W, W, W}},
        {"msp failure fails everything, msp first, then in id order",
         {up(C)}, {fail(M)},
         {{M, F}, {C, F}, {V, F}, {N, F}, {G, F}},
         {F, F, F, F, F}},
        {"config failure fails everything",
         {}, {fail(C)},
         {{C, F}, {M, F}, {V, F}, {N, F}, {G, F}},
         {F, F, F, F, F}},
        {"critical failure skips services already failed",
         {up(C), fail(V)}, {fail(C)},
         {{C, F}, {M, F}, {N, F}},
         {F, F, F, F, F}},
        {"vision failure reaches gateway and leaves nav alone",
         {up(C), up(M), drone(), up(V), up(N)}, {fail(V)},
         {{V, F}, {G, F}},
         {R, R, F, R, F}},
        {"nav failure fails a running gateway",
         {up(C), up(M), drone(), up(V), up(N), up(G)}, {fail(N)},
         {{N, F}, {G, F}},
         {R, R, R, F, F}},
        {"gateway failure changes only the gateway",
         {up(C), up(M)}, {fail(G)},
         {{G, F}},
         {R, R, W, W, F}},
        {"failing a failed service republishes only itself",
         {up(C), fail(V)}, {fail(V)},
         {{V, F}},
         {R, CS, F, W, F}},
        {"failure is final and promotes nothing",
         {up(C), up(M), drone(), fail(V)}, {start(V), start(G), drone()},
         {},
         {R, R, F, CS, F}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Recorded r;
        // Setup publications are cleared, so only the row's events are compared. For example, in
        // the second row config is Starting when the drone is selected, which publishes nothing.
        // Then run(C) publishes config Running followed by msp and vision CanStart.
        for (const auto& e : row.setup) apply(r.obs, e);
        r.pubs.clear();
        for (const auto& e : row.events) apply(r.obs, e);
        EXPECT_EQ(r.pubs, row.pubs) << show(r.pubs);
        EXPECT_EQ(r.obs.snapshot().states, row.states);
    }
}

TEST(Observer, MarkRunningOutsideStartingFailsAndChangesNothing) {
    const struct Row {
        const char* name;
        std::vector<Event> setup;
        ServiceID id;
    } rows[] = {
        {"waiting", {}, M},
        {"can start, nobody waited", {}, C},
        {"running (second report)", {up(C)}, C},
        {"failed", {fail(V)}, V},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Recorded r;
        for (const auto& e : row.setup) apply(r.obs, e);
        const auto before = r.obs.snapshot();
        r.pubs.clear();
        // Every row is refused with FailedPrecondition and the same text the client sees. There
        // are no publications, and the full snapshot, drone flag included, is unchanged.
        auto result = r.obs.mark_running(row.id);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, qel_api_utils::ErrorCode::FailedPrecondition);
        EXPECT_EQ(result.error().text, "не удалось перевести сервис в статус запущенного");
        EXPECT_TRUE(r.pubs.empty()) << show(r.pubs);
        EXPECT_EQ(r.obs.snapshot(), before);
    }
}

TEST(Observer, NonCriticalFailureLeavesNoDependentUnfailed) {
    // Whatever the states, after a failure no service that depends (directly
    // or not) on a failed one is left in another state.
    const std::vector<std::vector<Event>> setups = {
        {}, {up(C)}, {up(C), up(M)}, {up(C), up(M), drone()}, {up(C), up(M), drone(), up(V), up(N), up(G)}};
    // Checks every dependency edge after failing each non-critical service from several starting
    // points. Indirect dependents are covered because each edge along the chain must hold.
    for (ServiceID failed : {V, N, G}) {
        for (const auto& setup : setups) {
            Recorded r;
            for (const auto& e : setup) apply(r.obs, e);
            r.obs.mark_failed(failed);
            const auto states = r.obs.snapshot().states;
            // SERVICES lists each service's direct dependencies. An edge from a failed dependency
            // to a non-failed service breaks the rule.
            for (const auto& info : qel_api_observer::SERVICES) {
                for (ServiceID dep : info.dependencies) {
                    if (states[qel_api_observer::index_of(dep)] == F) {
                        EXPECT_EQ(states[qel_api_observer::index_of(info.id)], F)
                            << qel_api_observer::service_name(info.id) << " after " << qel_api_observer::service_name(failed);
                    }
                }
            }
        }
    }
}

TEST(Observer, PublicationAfterCloseIsLoggedAndTheChangeStands) {
    auto& sink = qel_test_support::RecordingSink::installed();
    sink.clear();
    Recorded r;
    // After close the callback is still invoked, as the expected pubs show, and each publication
    // also writes an error line.
    r.obs.close();
    r.obs.mark_failed(V);
    // Failing vision publishes vision and then gateway, its dependent. Nav is unaffected.
    EXPECT_EQ(r.pubs, (std::vector<Pub>{{C, CS}, {V, F}, {G, F}})) << show(r.pubs);
    EXPECT_EQ(r.obs.snapshot().states, (std::array<ServiceState, 5>{CS, W, F, W, F}));
    std::vector<std::string> lines;
    for (const auto& line : sink.lines()) {
        EXPECT_EQ(line.level, qel_api_utils::log::Level::Error);
        lines.push_back(line.target + " " + line.message);
    }
    // Two publications after close give two identical error lines.
    EXPECT_EQ(lines, std::vector<std::string>(2, "qel_api_observer::state channel closed")) << "one per publication";
}

// --- waits ------------------------------------------------------------------

namespace {

// Writes the outcome through out so the spawned coroutine returns a plain Result. out must live
// until get_within returns, which each caller ensures by keeping it on its stack.
asio::awaitable<Result<void>> wait_into(std::shared_ptr<Observer> obs, ServiceID id,
                                        std::chrono::steady_clock::duration limit,
                                        std::shared_ptr<StopRegistry> cancel, WaitOutcome* out) {
    *out = co_await obs->wait_startable(id, limit, std::move(cancel));
    co_return qel_api_utils::ok_result();
}

// Records the destruction of the coroutine frame that holds it.
struct FlagOnDestroy {
    std::atomic<bool>* flag;
    ~FlagOnDestroy() { flag->store(true); }
};

asio::awaitable<Result<void>> wait_guarded(std::shared_ptr<Observer> obs, ServiceID id, std::atomic<bool>* destroyed) {
    // The guard lives in the coroutine frame. The flag is therefore set however the frame ends, by
    // finishing or by being destroyed with its io_context.
    FlagOnDestroy guard{destroyed};
    co_await obs->wait_startable(id, 1h);
    co_return qel_api_utils::ok_result();
}

// Long enough that a wait with this limit can only end by passing, by close or by cancel during a
// test.
constexpr auto kLong = std::chrono::steady_clock::duration(1h);

}  // namespace

TEST(ObserverWait, DecidesAtOnceOnTheCurrentState) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    const struct Row {
        const char* name;
        std::vector<Event> setup;
        ServiceID id;
        std::chrono::steady_clock::duration limit;
        WaitOutcome expected;
    } rows[] = {
        {"can start passes", {}, C, kLong, WaitOutcome::Startable},
        {"running passes", {up(C)}, C, kLong, WaitOutcome::Startable},
        {"starting times out", {start(C)}, C, 10ms, WaitOutcome::TimedOut},
        {"failed times out like any other", {fail(V)}, V, 10ms, WaitOutcome::TimedOut},
        {"waiting times out", {}, G, 10ms, WaitOutcome::TimedOut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto obs = std::make_shared<Observer>();
        for (const auto& e : row.setup) apply(*obs, e);
        const auto before = obs->snapshot();
        WaitOutcome got{};
        // A null cancel registry means nothing but the state, close or the limit can end the wait.
        auto done = (*rt)->spawn(wait_into(obs, row.id, row.limit, nullptr, &got));
        ASSERT_TRUE(get_within(done).ok());
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(obs->snapshot(), before) << "a wait changes no state";
        // Zero afterwards shows that a finished wait, passed or timed out, leaves no registration
        // behind.
        EXPECT_EQ(obs->pending_waits(row.id), 0u);
    }
}

TEST(ObserverWait, PendingWaitsEndOnPromotionCloseOrCancel) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());

    {
        SCOPED_TRACE("two msp waits pass when config reports ready");
        auto obs = std::make_shared<Observer>();
        obs->mark_starting(C);
        WaitOutcome a{}, b{};
        auto da = (*rt)->spawn(wait_into(obs, M, kLong, nullptr, &a));
        auto db = (*rt)->spawn(wait_into(obs, M, kLong, nullptr, &b));
        // Both waits must be registered before config runs. Otherwise they could see msp already
        // CanStart and pass without pending.
        ASSERT_TRUE(await_pending(*obs, M, 2));
        ASSERT_TRUE(obs->mark_running(C).ok());
        ASSERT_TRUE(get_within(da).ok());
        ASSERT_TRUE(get_within(db).ok());
        EXPECT_EQ(a, WaitOutcome::Startable);
        EXPECT_EQ(b, WaitOutcome::Startable);
    }
    {
        SCOPED_TRACE("a wait on a starting service passes when it runs");
        auto obs = std::make_shared<Observer>();
        obs->mark_starting(C);
        WaitOutcome got{};
        auto done = (*rt)->spawn(wait_into(obs, C, kLong, nullptr, &got));
        ASSERT_TRUE(await_pending(*obs, C));
        ASSERT_TRUE(obs->mark_running(C).ok());
        ASSERT_TRUE(get_within(done).ok());
        EXPECT_EQ(got, WaitOutcome::Startable);
    }
    {
        SCOPED_TRACE("failure does not end a wait; close does, and later waits too");
        auto obs = std::make_shared<Observer>();
        WaitOutcome got{};
        auto done = (*rt)->spawn(wait_into(obs, G, kLong, nullptr, &got));
        ASSERT_TRUE(await_pending(*obs, G));
        obs->mark_failed(M);
        // A critical failure marks gateway Failed, but Failed does not make a wait pass, so the
        // wait is still pending.
        EXPECT_EQ(obs->pending_waits(G), 1u);
        obs->close();
        ASSERT_TRUE(get_within(done).ok());
        EXPECT_EQ(got, WaitOutcome::Closed);
        WaitOutcome later{};
        // Once closed, a new wait answers Closed at once, even for config in CanStart, which would
        // otherwise pass.
        ASSERT_TRUE(get_within((*rt)->spawn(wait_into(obs, C, kLong, nullptr, &later))).ok());
        EXPECT_EQ(later, WaitOutcome::Closed);
    }
    {
        SCOPED_TRACE("a cancelled wait ends and stops listening");
        auto obs = std::make_shared<Observer>();
        auto cancel = StopRegistry::create();
        WaitOutcome got{};
        auto done = (*rt)->spawn(wait_into(obs, M, kLong, cancel, &got));
        ASSERT_TRUE(await_pending(*obs, M));
        cancel->stop();
        ASSERT_TRUE(get_within(done).ok());
        EXPECT_EQ(got, WaitOutcome::Cancelled);
        // The cancelled wait has removed its registration, so a later promotion cannot reach it.
        EXPECT_EQ(obs->pending_waits(M), 0u);
    }
    {
        SCOPED_TRACE("a wait whose caller already gave up does not pass");
        auto obs = std::make_shared<Observer>();
        auto cancel = StopRegistry::create();
        // Stopped before the wait starts. Cancellation takes precedence over config's CanStart,
        // which would otherwise pass.
        cancel->stop();
        WaitOutcome got{};
        ASSERT_TRUE(get_within((*rt)->spawn(wait_into(obs, C, kLong, cancel, &got))).ok());
        EXPECT_EQ(got, WaitOutcome::Cancelled);
    }
}

TEST(ObserverWait, RuntimeTeardownDropsPendingWaits) {
    // The io_context goes while a wait is pending: the waiting frame is
    // destroyed with it, and the registry, which outlives it, can still
    // publish without reaching into the dead context.
    auto obs = std::make_shared<Observer>();
    std::atomic<bool> destroyed{false};
    {
        // One worker thread. Leaving the block destroys the runtime while the msp wait still
        // pends.
        auto rt = Runtime::create(1);
        ASSERT_TRUE(rt.ok());
        auto done = (*rt)->spawn(wait_guarded(obs, M, &destroyed));
        ASSERT_TRUE(await_pending(*obs, M));
    }
    // The frame, and the guard in it, went with the runtime.
    EXPECT_TRUE(destroyed.load());
    // Publishing after the teardown must not touch the destroyed context.
    obs->mark_starting(C);
    EXPECT_TRUE(obs->mark_running(C).ok());
    // Msp is promoted to CanStart and stays there. The destroyed wait neither passed nor moved msp
    // to Starting.
    EXPECT_EQ(obs->snapshot().states[1], CS);
}
