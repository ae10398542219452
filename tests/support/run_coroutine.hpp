#pragma once
// Running a coroutine to completion from a test thread.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <memory>

#include "utils/runtime/runtime.hpp"

namespace qel_test_support {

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

// Runs `task` on the runtime and waits for its result.
template <class T>
T run(qel_api_utils::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    return start(rt, std::move(task)).get();
}

}  // namespace qel_test_support
