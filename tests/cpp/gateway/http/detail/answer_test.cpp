// The rules both protocols share for what a response carries.

#include <gtest/gtest.h>

#include <chrono>

#include "gateway/http/detail/answer.hpp"

namespace qel_api_gateway::http::detail {
namespace {

TEST(HttpAnswerTest, DateIsImfFixdate) {
    using namespace std::chrono;
    // The expected strings are in IMF-fixdate form: abbreviated weekday, two-digit day, month
    // name, four-digit year, 24-hour time, and always GMT.
    EXPECT_EQ(http_date(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(system_clock::time_point(seconds(1767225599))), "Wed, 31 Dec 2025 23:59:59 GMT");
}

TEST(HttpAnswerTest, InterimNoContentAndNotModifiedCarryNoBody) {
    // Interim 1xx, 204 and 304 carry no body, while every other status listed here does, errors
    // included.
    for (unsigned status : {100u, 101u, 204u, 304u}) EXPECT_FALSE(carries_body(status)) << status;
    for (unsigned status : {200u, 404u, 405u, 413u, 500u}) EXPECT_TRUE(carries_body(status)) << status;
}

}  // namespace
}  // namespace qel_api_gateway::http::detail
