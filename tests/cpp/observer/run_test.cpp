// The observer's main task: serves on its entry of the address table, fails
// with the system's text when the port is taken, and ends quietly on a stop
// with a wait in flight.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "observer/detail/serve.hpp"
#include "observer/run.hpp"
#include "observer/state.hpp"
#include "observer_test_support.hpp"
#include "rpc/observer_client.hpp"
#include "support/grpc_calls.hpp"
#include "support/ports.hpp"
#include "support/recording_sink.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_observer::ServiceID;
using qel_api_observer::state::Observer;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::Addrs;
using qel_api_utils::ErrorCode;
using qel_api_utils::Result;
using qel_api_utils::SocketAddr;
using qel_api_utils::runtime::Runtime;
using qel_observer_test::await_pending;
using qel_test_support::free_port;
using qel_test_support::start;
using qel_test_support::get_within;

namespace {

// The lines the observer's main task wrote, as "target message".
std::vector<std::string> observer_lines() {
    std::vector<std::string> out;
    // Keeps only lines whose target starts with the observer's prefix, so lines from the runtime
    // or the gRPC layer do not disturb the comparisons.
    for (const auto& line : qel_test_support::RecordingSink::installed().lines()) {
        if (line.target.starts_with("qel_api_observer")) out.push_back(line.target + " " + line.message);
    }
    return out;
}

Addrs table_with_observer_on(std::uint16_t port) {
    // Copies the program's address table and moves only the observer's entry to the test port.
    Addrs addrs = qel_api_utils::ADDRS;
    addrs[qel_api_utils::kObserverAddr] = SocketAddr{port};
    return addrs;
}

// Connects once the observer listens (it binds shortly after it starts).
ObserverServiceClient connect_when_up(Runtime& rt, SocketAddr addr, std::future<Result<void>>& task) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Retries every 20 ms for up to ten seconds, because the task binds some time after it is
    // spawned.
    for (;;) {
        auto client = get_within(start(rt, ObserverServiceClient::connect(addr)));
        if (client.ok()) return std::move(*client);
        // A task that is already finished here exited before serving. That is reported at once
        // rather than left to show up as a time-out.
        EXPECT_NE(task.wait_for(0s), std::future_status::ready) << "the observer ended before it served";
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the observer did not come up";
            return std::move(*client);
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

TEST(ObserverRun, SecondObserverOnTheSamePortFailsAndTheFirstGoesOn) {
    auto& sink = qel_test_support::RecordingSink::installed();
    sink.clear();
    const std::uint16_t port = free_port();
    const Addrs addrs = table_with_observer_on(port);

    auto first_rt = Runtime::create(2);
    ASSERT_TRUE(first_rt.ok());
    // Runs the real main task on its own runtime and stops registry, as the program would.
    auto first = (*first_rt)->spawn(qel_api_observer::run(addrs, (*first_rt)->stops()));
    auto client = connect_when_up(**first_rt, addrs[0], first);
    auto ready = get_within(start(**first_rt, client.wait_for_service("config")));
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(ready->ready());
    // The address is shown as IPv6 loopback, in brackets, followed by the test port.
    const std::string listening = "qel_api_observer Observer gRPC server listening on [::1]:" + std::to_string(port);
    EXPECT_EQ(observer_lines(), std::vector<std::string>{listening});

    {
        // Cleared so that only the second observer's lines are counted. It writes the same
        // listening line before its bind fails.
        sink.clear();
        auto second_rt = Runtime::create(2);
        ASSERT_TRUE(second_rt.ok());
        auto second = (*second_rt)->spawn(qel_api_observer::run(addrs, (*second_rt)->stops()));
        Result<void> outcome = get_within(second);
        ASSERT_FALSE(outcome.ok());
        // The message is the operating system's own text for the bind failure, passed through
        // unchanged.
        EXPECT_EQ(outcome.error().text, "Address already in use (os error 98)");
        EXPECT_EQ(observer_lines(), std::vector<std::string>{listening}) << "the line comes before the bind, and "
                                                                            "the failure adds none";
    }

    // The first observer's config went to Starting on the wait above, so this Ready succeeds only
    // if it is still serving.
    EXPECT_TRUE(get_within(start(**first_rt, client.notify_ready("config"))).ok()) << "the first observer still serves";
    // Timeout means the first task has not finished.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
}

TEST(ObserverRun, StopDuringAWaitEndsTheTaskQuietly) {
    qel_test_support::RecordingSink::installed().clear();
    const std::uint16_t port = free_port();
    const Addrs addrs = table_with_observer_on(port);

    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    auto observer = std::make_shared<Observer>();
    // Calls detail::serve directly so the test holds the observer and can count its pending waits.
    auto task = (*rt)->spawn(qel_api_observer::detail::serve(addrs, (*rt)->stops(), 1h, observer));
    auto client = connect_when_up(**rt, addrs[0], task);
    // Gateway cannot become startable here, so this wait stays pending until something ends it.
    auto pending = start(**rt, client.wait_for_service("gateway"));
    ASSERT_TRUE(await_pending(*observer, ServiceID::Gateway));
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

    (*rt)->stops()->stop();
    Result<void> outcome = get_within(task);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
    auto answer = get_within(pending);
    EXPECT_FALSE(answer.ok()) << "a stopped observer answers no wait with ready";
    // The one line is the listening line written at start.
    EXPECT_EQ(observer_lines().size(), 1u) << "only the listening line; a stop writes none";
}
