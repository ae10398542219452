/*
 * Checks QEL_TRY and QEL_CO_TRY: on failure the enclosing function returns the error unchanged,
 * keeping its own type (Fault, not Error), and on success it binds the result so the function goes
 * on. Each helper sets went_on only after the macro, so the tests can tell whether the early
 * return happened. The coroutine form is driven on a one-thread runtime.
 */
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <string>

#include "support/run_coroutine.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using qel_api_utils::BasicResult;
using qel_api_utils::Error;
using qel_api_utils::Result;

namespace {

// A typed failure, to show the error travels as it is, not as an Error.
struct Fault {
    int at = 0;
    friend bool operator==(const Fault&, const Fault&) = default;
};

BasicResult<int, Fault> parse(bool good) {
    if (good) return 7;
    return Fault{3};
}

BasicResult<std::string, Fault> doubled(bool good, bool* went_on) {
    // On success n is read as *n, so good gives 7 and the result "14". On failure doubled returns
    // Fault{3} before touching went_on.
    QEL_TRY(n, parse(good));
    *went_on = true;
    return std::to_string(*n * 2);
}

Result<void> check(bool good) {
    if (good) return qel_api_utils::ok_result();
    return Error::not_found("no such thing");
}

Result<int> checked(bool good, bool* went_on) {
    // verified is never used: the macro also works on Result<void>, where only the early return
    // matters.
    QEL_TRY(verified, check(good));
    *went_on = true;
    return 1;
}

asio::awaitable<Result<int>> later(bool good) {
    if (good) co_return 5;
    co_return Error::unavailable("gone");
}

asio::awaitable<Result<int>> plus_one(bool good, bool* went_on) {
    // The co_await runs inside the macro's argument. "gone" passes through unchanged, and on
    // success 5 becomes 6.
    QEL_CO_TRY(n, co_await later(good));
    *went_on = true;
    co_return *n + 1;
}

}  // namespace

TEST(ResultPropagation, FailureReturnsTheErrorUnchangedAndSuccessGoesOn) {
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "success" : "failure");
        bool went_on = false;
        auto typed = doubled(good, &went_on);
        EXPECT_EQ(went_on, good);
        if (good) {
            ASSERT_TRUE(typed.ok());
            EXPECT_EQ(*typed, "14");
        } else {
            ASSERT_FALSE(typed.ok());
            EXPECT_EQ(typed.error(), Fault{3});
        }

        went_on = false;
        auto plain = checked(good, &went_on);
        EXPECT_EQ(went_on, good);
        EXPECT_EQ(plain.ok(), good);
        if (!good) {
            EXPECT_EQ(plain.error(), Error::not_found("no such thing"));
        }
    }
}

TEST(ResultPropagation, CoroutineFailureReturnsTheErrorUnchangedAndSuccessGoesOn) {
    auto rt = qel_api_utils::runtime::Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "success" : "failure");
        bool went_on = false;
        auto got = qel_test_support::run(**rt, plus_one(good, &went_on));
        EXPECT_EQ(went_on, good);
        if (good) {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, 6);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), Error::unavailable("gone"));
        }
    }
}
