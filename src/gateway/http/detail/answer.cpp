/*
 * Wraps the application's handler so every request gets a response, and provides what both
 * protocols share when writing one: whether a status carries a body, and the date header. A
 * handler that throws or gives an unexpected status is logged once and answered 500; a
 * connection's or stream's escaped exception is logged by log_escaped.
 */
#include "gateway/http/detail/answer.hpp"

#include <ctime>

#include <fmt/format.h>

#include "utils/exception_text.hpp"
#include "utils/log/log.hpp"

namespace qel_api_gateway::http::detail {

using qel_api_utils::exception_text;

boost::asio::awaitable<Response> run_handler(std::shared_ptr<const Handler> handler, Request request,
                                             std::shared_ptr<BodySource> body) {
    // The exception is caught and kept, then logged after the try block.
    std::exception_ptr failure;
    try {
        Response response = co_await (*handler)(std::move(request), std::move(body));
        // A status from 200 to 599 is passed on unchanged; any other status becomes 500.
        if (response.status >= 200 && response.status <= 599) co_return response;
        QEL_ERROR(kLogTarget, "request handler answered with status {}", response.status);
        co_return Response{500, {}, {}};
    } catch (...) {
        failure = std::current_exception();
    }
    QEL_ERROR(kLogTarget, "request handler failed: {}", exception_text(failure));
    co_return Response{500, {}, {}};
}

// Statuses below 200, and 204 and 304, give false; for example 100 gives false and 200 gives true.
bool carries_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // gmtime_r gives UTC whatever the process's time zone is.
    gmtime_r(&t, &tm);
    // Day and month names come from fixed tables, not the locale; tm_wday counts from Sunday,
    // tm_mon from January and tm_year from 1900, which is why 1900 is added.
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_escaped(std::exception_ptr failure) {
    // A null pointer means the coroutine ended normally, so nothing is logged.
    if (failure) QEL_ERROR(kLogTarget, "connection failed: {}", exception_text(failure));
}

}  // namespace qel_api_gateway::http::detail
