/*
 * Checks runtime::step: if its stop registry was stopped by the time the awaited operation
 * returns, the result is stopped_error whatever the outcome. Otherwise a value passes through and
 * a failure goes through the converter. run_step wires yields, which may stop the registry first,
 * to step with renamed as the converter.
 */
#include <utility>

#include "utils/runtime/step.hpp"

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::step;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::runtime::stopped_error;
using qel_test_support::get_within;
using qel_test_support::start;

namespace {

asio::awaitable<Result<int>> yields(Result<int> outcome, std::shared_ptr<StopRegistry> stop_first) {
    if (stop_first) stop_first->stop();
    co_return outcome;
}

// The converter wraps any failure as unavailable with a prefix, so internal("boom") becomes
// unavailable("renamed: boom").
Error renamed(Error error) { return Error::unavailable("renamed: " + error.text); }

asio::awaitable<Result<int>> run_step(std::shared_ptr<StopRegistry> stops, Result<int> outcome, bool stop) {
    // A named local: g++ 12 destroys a conditional's temporary inside a
    // co_await expression twice.
    std::shared_ptr<StopRegistry> stop_first = stop ? stops : nullptr;
    co_return co_await step(stops, yields(std::move(outcome), std::move(stop_first)), renamed);
}

TEST(Step, StopOverridesTheOutcomeAndOtherFailuresAreConverted) {
    struct Row {
        const char* name;
        Result<int> outcome;
        bool stop;
        Result<int> expected;
    };
    const Row rows[] = {
        {"value", 7, false, 7},
        {"failure converted", Error::internal("boom"), false, Error::unavailable("renamed: boom")},
        {"stopped, value dropped", 7, true, stopped_error()},
        {"stopped, failure not converted", Error::cancelled("call cancelled"), true, stopped_error()},
    };
    auto rt = std::move(*Runtime::create(1));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new registry, so a stop in one row does not carry into the next.
        auto got = get_within(start(*rt, run_step(StopRegistry::create(), row.outcome, row.stop)));
        ASSERT_EQ(got.ok(), row.expected.ok());
        if (got.ok()) {
            EXPECT_EQ(*got, *row.expected);
        } else {
            EXPECT_EQ(got.error(), row.expected.error());
        }
    }
}

}  // namespace
