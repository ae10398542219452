#pragma once
// Running a coroutine to completion from a test thread, and waiting for a
// future with a bound.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <source_location>

#include "utils/runtime/runtime.hpp"

namespace qel_test_support {

// Far longer than anything a test waits for should take: a fault then fails
// the test with a message instead of hanging it until CTest's limit.
inline constexpr std::chrono::seconds kWaitBound{30};

// The future's value, waited for at most `bound`. A future still pending
// then fails the running test and ends the test program at once: whatever
// it waits for may still be using the test's state, so the test cannot
// unwind.
template <class Future>
decltype(auto) get_within(Future&& future, std::chrono::seconds bound = kWaitBound,
                          std::source_location where = std::source_location::current()) {
    if (future.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "nothing came within " << bound.count()
                                                                          << " s";
        std::fflush(nullptr);
        std::abort();
    }
    return future.get();
}

// Waits until a marker posted to the runtime now has run. On a runtime of
// one io thread everything posted before it has run too, so a coroutine
// spawned before this call has reached its first wait.
inline void wait_for_posted(qel_api_utils::runtime::Runtime& rt) {
    std::promise<void> reached;
    boost::asio::post(rt.io(), [&reached] { reached.set_value(); });
    get_within(reached.get_future());
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
}

// Starts `task` on the runtime; the future is fulfilled when it ends.
template <class T>
std::future<T> start(qel_api_utils::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(rt.io(), fulfil<T>(std::move(task), promise), boost::asio::detached);
    return future;
}

// Runs `task` on the runtime and waits for its result (at most kWaitBound).
template <class T>
T run(qel_api_utils::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    return get_within(start(rt, std::move(task)));
}

}  // namespace qel_test_support
