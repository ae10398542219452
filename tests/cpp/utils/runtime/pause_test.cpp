/*
 * Checks that pause_for suspends a coroutine and resumes it once its time is up, by reading back
 * the value pause_then returns after 1 ms.
 */
#include <utility>

#include "utils/runtime/pause.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using qel_api_utils::runtime::Runtime;
using qel_test_support::get_within;
using qel_test_support::start;

namespace {

asio::awaitable<int> pause_then(int value) {
    co_await qel_api_utils::runtime::pause_for(std::chrono::milliseconds(1));
    co_return value;
}

TEST(PauseFor, EndsWhenTheTimeIsUp) {
    auto rt = std::move(*Runtime::create(1));
    EXPECT_EQ(get_within(start(*rt, pause_then(3))), 3);
}

}  // namespace
