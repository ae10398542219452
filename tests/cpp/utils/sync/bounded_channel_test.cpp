// The daemon's bounded command channel.
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/bounded_channel.hpp"
#include "utils/sync/oneshot.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::sync::BoundedSender;
using qel_api_utils::sync::make_bounded_channel;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotReceiver;
using qel_api_utils::sync::OneShotSender;
using qel_test_support::get_within;

namespace {

// Reports through the promise whether async_send got the item in; the task's Result is always ok,
// so it only shows that the coroutine ran to the end.
asio::awaitable<Result<void>> async_send_into(BoundedSender<int> tx, int value, std::promise<bool>* done) {
    done->set_value(co_await tx.async_send(value));
    co_return qel_api_utils::ok_result();
}

// Stores what async_receive yields, which is std::nullopt when the sender goes without sending.
asio::awaitable<Result<void>> receive_into(OneShotReceiver<int> rx, std::optional<int>* out) {
    *out = co_await rx.async_receive(asio::use_awaitable);
    co_return qel_api_utils::ok_result();
}

// Spawned and awaited only to show that the io thread is still free to run other work.
asio::awaitable<Result<void>> noop() { co_return qel_api_utils::ok_result(); }

}  // namespace

// The channel stays open while any sender copy lives; once the last one goes, the receiver still
// drains items 1 and 2 before recv reports std::nullopt.
TEST(BoundedChannel, ClosesWhenTheLastSenderGoesAfterDraining) {
    auto [tx, rx] = make_bounded_channel<int>(4);
    {
        auto copy = tx;
        ASSERT_TRUE(copy.send(1));
    }
    ASSERT_TRUE(tx.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(BoundedChannel, CloseWakesABlockedReceiverAndRefusesSends) {
    auto [tx, rx] = make_bounded_channel<int>(4);
    // This receiver is blocked in recv on another thread; close must wake it with std::nullopt.
    auto waiting = std::async(std::launch::async, [&rx = rx] { return rx.recv(); });
    tx.close();
    EXPECT_EQ(get_within(waiting), std::nullopt);
    EXPECT_FALSE(tx.send(3));
    // A closed channel also gives std::nullopt to a timed receive, and refuses further sends.
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

TEST(BoundedChannel, SpinningReceiverTakesWhatComesDuringOrAfterItsSpin) {
    struct Row {
        const char* name;
        std::chrono::nanoseconds spin;
        bool close;  // close instead of sending
    } rows[] = {
        {"item during the spin", 10s, false},
        {"item after the spin (then it waits like recv)", 0ns, false},
        {"closed during the spin", 10s, true},
        {"closed after the spin", 0ns, true},
    };
    // A 10s spin means the item or the close arrives while the receiver is still spinning; 0ns
    // ends the spin at once, so the receiver falls back to blocking like recv.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = make_bounded_channel<int>(4);
        auto got = std::async(std::launch::async, [&rx = rx, spin = row.spin] { return rx.recv_after_spin(spin); });
        if (row.close) {
            tx.close();
        } else {
            ASSERT_TRUE(tx.send(5));
        }
        EXPECT_EQ(get_within(got), row.close ? std::nullopt : std::optional<int>(5));
    }
}

// Queued items are destroyed with the receiver: the OneShotSender inside is released, so its
// receiver wakes with std::nullopt, and later sends fail.
TEST(BoundedChannel, ReceiverGoneReleasesQueuedItemsAndFailsSends) {
    auto [tx, rx] = make_bounded_channel<OneShotSender<int>>(4);
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)));
    { auto gone = std::move(rx); }
    // The queued reply channel was released: its waiter sees "closed".
    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    // Starts at 0 rather than empty, so an empty result shows that receive_into assigned it.
    std::optional<int> got = 0;
    ASSERT_TRUE(get_within((*rt)->spawn(receive_into(std::move(reply_rx), &got))).ok());
    EXPECT_EQ(got, std::nullopt);
    auto [other_tx, other_rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.send(std::move(other_tx)));
}

TEST(BoundedChannel, AsyncSendWaitsForRoomWithoutBlockingItsThread) {
    auto rt = Runtime::create(1);  // one io thread: a blocking send would stall it
    ASSERT_TRUE(rt.ok());
    // Capacity 1 with one item already queued: the async send of 2 has to wait for room.
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));

    std::promise<bool> sent;
    auto sent_future = sent.get_future();
    auto task = (*rt)->spawn(async_send_into(tx, 2, &sent));
    // The io thread still runs other work while the send waits.
    ASSERT_TRUE(get_within((*rt)->spawn(noop())).ok());
    EXPECT_EQ(sent_future.wait_for(0ms), std::future_status::timeout);

    // Taking item 1 frees the only slot, and the waiting send then completes with true.
    EXPECT_EQ(rx.recv(), 1);  // frees the slot
    EXPECT_TRUE(get_within(sent_future));
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_TRUE(get_within(task).ok());

    // A waiting async send fails when the receiver goes away.
    ASSERT_TRUE(tx.send(3));
    std::promise<bool> refused;
    auto refused_future = refused.get_future();
    auto task2 = (*rt)->spawn(async_send_into(tx, 4, &refused));
    ASSERT_TRUE(get_within((*rt)->spawn(noop())).ok());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(get_within(refused_future));
    EXPECT_TRUE(get_within(task2).ok());
}
