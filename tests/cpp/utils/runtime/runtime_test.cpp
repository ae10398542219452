/*
 * Checks how the runtime shuts down and handles failures. Shutdown runs the stop actions while the
 * io threads still serve. Destruction destroys suspended tasks. Exceptions from tasks become
 * results, and exceptions from posted handlers become log lines.
 */
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_lines.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using qel_api_utils::ErrorCode;
using qel_api_utils::Result;
using qel_api_utils::runtime::MainTask;
using qel_api_utils::runtime::Runtime;
using qel_test_support::get_within;

namespace {

// Flags its own destruction, so the test can see when the suspended coroutine frame holding it is
// destroyed.
struct SetOnDestroy {
    std::atomic<bool>* flag;
    ~SetOnDestroy() { flag->store(true); }
};

MainTask sleeps_an_hour(std::atomic<bool>* destroyed, std::promise<void>* started) {
    SetOnDestroy guard{destroyed};
    // The hour-long timer keeps the task suspended until the runtime goes away.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    started->set_value();
    co_await timer.async_wait(asio::use_awaitable);
    co_return qel_api_utils::ok_result();
}

MainTask throws_logic_error() {
    throw std::logic_error("invariant broken");
    // The unreachable co_return makes this a coroutine, so the throw happens inside the spawned
    // task rather than at the call.
    co_return qel_api_utils::ok_result();
}

TEST(Runtime, StopActionsRunWhileIoThreadsStillServe) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    auto& rt = **runtime;
    // Starting at deferred means a stop action that never ran leaves the check failing.
    std::future_status served = std::future_status::deferred;
    // A stop action that needs the io threads, like a gRPC shutdown whose
    // pending replies complete on them.
    auto registration = rt.stops()->on_stop([&rt, &served] {
        std::promise<void> ran;
        asio::post(rt.io(), [&ran] { ran.set_value(); });
        // The stop action blocks for up to 30 s until the posted handler runs. Ready therefore
        // proves an io thread was still serving while shutdown ran its stop actions.
        served = ran.get_future().wait_for(std::chrono::seconds(30));
    });
    rt.shutdown();
    EXPECT_EQ(served, std::future_status::ready);
    rt.shutdown();  // idempotent
}

TEST(Runtime, ThrowingStopActionDoesNotKeepTheOthersFromStopping) {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime.ok());
    bool older_stopped = false;
    // older is registered before the throwing newer. Its flag shows that the throw did not keep it
    // from running.
    auto older = (*runtime)->stops()->on_stop([&older_stopped] { older_stopped = true; });
    auto newer = (*runtime)->stops()->on_stop([] { throw std::runtime_error("stop failed"); });
    runtime->reset();  // the destructor runs the stop actions
    EXPECT_TRUE(older_stopped);
}

TEST(Runtime, DestructionDestroysSuspendedMainTask) {
    std::atomic<bool> destroyed{false};
    std::promise<void> started;
    {
        auto runtime = Runtime::create(1);
        ASSERT_TRUE(runtime.ok());
        auto done = (*runtime)->spawn(sleeps_an_hour(&destroyed, &started));
        get_within(started.get_future());
        EXPECT_FALSE(destroyed.load());
    }
    EXPECT_TRUE(destroyed.load());
}

TEST(Runtime, ExceptionEscapingATaskBecomesAnInternalError) {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime.ok());
    Result<void> result = get_within((*runtime)->spawn(throws_logic_error()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::Internal);
    EXPECT_EQ(result.error().text, "invariant broken");

    std::promise<std::pair<bool, bool>> seen;
    (*runtime)->spawn(throws_logic_error(), [&seen](std::exception_ptr error, Result<void> r) {
        seen.set_value({error != nullptr, r.ok()});
    });
    EXPECT_EQ(get_within(seen.get_future()), std::make_pair(true, true));
}

// A handler's exception has no completion left to carry it: the worker
// reports it once and goes on serving the handlers queued behind it.
TEST(Runtime, ThrowingHandlerIsLoggedAndTheWorkerServesOn) {
    // The shared sink is cleared first, so only this test's log lines are compared.
    qel_test_support::RecordingSink::installed().clear();
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime.ok());
    asio::post((*runtime)->io(), [] { throw std::runtime_error("handler broke"); });
    std::promise<void> served;
    // On a one-thread runtime this handler runs on the same worker after the throwing one, so
    // served being set shows that the worker kept going.
    asio::post((*runtime)->io(), [&served] { served.set_value(); });
    get_within(served.get_future());
    EXPECT_EQ(qel_test_support::take_log_lines("qel_api_utils::runtime"),
              std::vector<std::string>{"handler failed: handler broke"});
}

}  // namespace
