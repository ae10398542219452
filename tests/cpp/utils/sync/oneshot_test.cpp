/*
 * Tests the one-shot channel: a receiver coroutine on a runtime gets a value sent from a plain
 * thread, or std::nullopt when the sender is dropped unsent. A send fails once the receiver is
 * gone. Tearing down the runtime destroys a parked receiver's frame, and a later send then returns
 * false.
 */
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/oneshot.hpp"

namespace asio = boost::asio;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotReceiver;
using qel_test_support::get_within;
using qel_test_support::wait_for_posted;

namespace {

asio::awaitable<Result<void>> receive_into(OneShotReceiver<int> rx, std::optional<int>* out) {
    *out = co_await rx.async_receive(asio::use_awaitable);
    co_return qel_api_utils::ok_result();
}

// Sets its flag when destroyed, so the test can see when the coroutine frame that holds it is torn
// down.
struct FlagOnDestroy {
    std::atomic<bool>* flag;
    ~FlagOnDestroy() { flag->store(true); }
};

// Parks in async_receive and is never answered, so the frame is only ever destroyed with its
// runtime.
asio::awaitable<Result<void>> wait_forever(OneShotReceiver<int> rx, std::atomic<bool>* destroyed) {
    FlagOnDestroy guard{destroyed};
    co_await rx.async_receive(asio::use_awaitable);
    co_return qel_api_utils::ok_result();
}

}  // namespace

TEST(OneShot, DeliversFromForeignThreadAndReportsDroppedSender) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    struct Row {
        const char* name;
        bool send;
        std::optional<int> expected;
    } rows[] = {{"value from a plain thread", true, 7}, {"sender dropped unsent", false, std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = make_oneshot<int>();
        // Starts at -1, so both 7 and std::nullopt show that the receiver wrote the result.
        std::optional<int> got = -1;
        auto done = (*rt)->spawn(receive_into(std::move(rx), &got));
        // The thread owns the sender; in the unsent row it is dropped when the lambda is
        // destroyed, which wakes the receiver with std::nullopt.
        std::thread t([tx = std::move(tx), send = row.send]() mutable {
            if (send) tx.send(7);
        });
        t.join();
        ASSERT_TRUE(get_within(done).ok());
        EXPECT_EQ(got, row.expected);
    }
}

TEST(OneShot, SendToGoneReceiverIsDropped) {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, RuntimeTeardownDestroysParkedWaiterAndLateSendIsHarmless) {
    auto [tx, rx] = make_oneshot<int>();
    std::atomic<bool> destroyed{false};
    {
        auto rt = Runtime::create(1);
        ASSERT_TRUE(rt.ok());
        auto never = (*rt)->spawn(wait_forever(std::move(rx), &destroyed));
        wait_for_posted(**rt);  // the coroutine has parked
        EXPECT_FALSE(destroyed.load());
    }
    // Destroying the runtime destroyed the parked frame, its guard included; the receiver went
    // with it, so the send is refused.
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(tx.send(3));
}
