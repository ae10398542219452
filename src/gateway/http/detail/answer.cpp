#include "gateway/http/detail/answer.hpp"

#include <ctime>

#include <fmt/format.h>

#include "utils/log/log.hpp"

namespace qel_api_gateway::http::detail {

namespace {

std::string text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

boost::asio::awaitable<Response> run_handler(std::shared_ptr<const Handler> handler, Request request,
                                             std::shared_ptr<BodySource> body) {
    std::exception_ptr failure;
    try {
        Response response = co_await (*handler)(std::move(request), std::move(body));
        if (response.status >= 100 && response.status <= 599) co_return response;
        QEL_ERROR(kLogTarget, "request handler answered with status {}", response.status);
        co_return Response{500, {}, {}};
    } catch (...) {
        failure = std::current_exception();
    }
    QEL_ERROR(kLogTarget, "request handler failed: {}", text_of(failure));
    co_return Response{500, {}, {}};
}

bool carries_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_escaped(std::exception_ptr failure) {
    if (failure) QEL_ERROR(kLogTarget, "connection failed: {}", text_of(failure));
}

}  // namespace qel_api_gateway::http::detail
