// The Dynamixel bus lock: granted in arrival order, and never lost to a
// waiter that is gone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <mutex>
#include <vector>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/async_mutex.hpp"

namespace {

using qel_api_utils::runtime::Runtime;
using qel_api_utils::sync::AsyncMutex;
using qel_test_support::get_within;
using qel_test_support::wait_for_posted;

// Shared record of the order in which the waiters got the lock, kept alive by each coroutine's
// shared_ptr; `mutex` guards `seen`, and `done` is fulfilled exactly once, by the waiter whose
// push makes the size reach `expected`.
struct Order {
    std::mutex mutex;
    std::vector<int> seen;
    std::promise<void> done;
    int expected = 0;
};

// Each waiter parks in lock() until it is granted, records its index, and releases the guard when
// the frame ends, which passes the lock to the next waiter in the queue.
boost::asio::awaitable<void> take_turn(AsyncMutex* mutex, int index, std::shared_ptr<Order> order) {
    auto guard = co_await mutex->lock();
    std::lock_guard lock(order->mutex);
    order->seen.push_back(index);
    if (static_cast<int>(order->seen.size()) == order->expected) order->done.set_value();
}

TEST(AsyncMutex, GrantsInArrivalOrder) {
    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    AsyncMutex mutex;
    // Holding the lock before spawning means none of the six waiters can take it at once, so all
    // of them queue behind it.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    auto order = std::make_shared<Order>();
    order->expected = 6;
    auto done = order->done.get_future();
    // One io thread: each waiter runs up to its lock() before the next starts.
    for (int i = 0; i < 6; ++i) boost::asio::co_spawn((*rt)->io(), take_turn(&mutex, i, order), boost::asio::detached);
    // Lets the spawned coroutines run, so that all six are queued in lock() before the lock is
    // released.
    wait_for_posted(**rt);

    // Releasing grants the lock to waiter 0; each waiter's guard release then grants it to the
    // next, which gives 0 through 5 in order.
    held->unlock();
    get_within(done);
    EXPECT_EQ(order->seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    (*rt)->shutdown();
    // After the last waiter's guard is gone, nobody holds the lock.
    EXPECT_FALSE(mutex.is_locked());
}

// Never granted, because the lock stays held while the runtime lives; its frame is destroyed while
// it is still queued.
boost::asio::awaitable<void> wait_forever(AsyncMutex* mutex) {
    auto guard = co_await mutex->lock();
    ADD_FAILURE() << "a waiter destroyed with its runtime must never run";
}

TEST(AsyncMutex, WaiterDestroyedWhileQueuedPassesTheLockOn) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    {
        auto rt = Runtime::create(1);
        ASSERT_TRUE(rt.ok());
        boost::asio::co_spawn((*rt)->io(), wait_forever(&mutex), boost::asio::detached);
        wait_for_posted(**rt);
    }  // the runtime and the waiting frame are gone

    // The queued waiter's frame is gone, so unlock must skip it rather than hand the lock to it,
    // leaving the mutex free.
    held->unlock();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
