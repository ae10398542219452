#pragma once
// What both protocols do the same way around the application: call it (an
// exception escaping it becomes a logged 500), decide which responses carry
// a body and a content-length, and stamp the date.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/http/message.hpp"

namespace qel_api_gateway::http::detail {

// The HTTP layer's log target. Kept exactly "http": the logger caps this
// target at warn whatever the configured level is.
inline constexpr std::string_view kLogTarget = "http";

// Bytes of a request head the server accepts: the request line and fields
// of HTTP/1.1, the header fields of an HTTP/2 request (counted as HTTP/2
// counts a header list: name, value and 32 bytes per field).
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

// Runs `handler` on the request. An exception escaping it, or a status
// outside 100..599, is a fault of the application: it is logged once (error,
// "http") and answered 500 with an empty body.
boost::asio::awaitable<Response> run_handler(std::shared_ptr<const Handler> handler, Request request,
                                             std::shared_ptr<BodySource> body);

// 1xx, 204 and 304 responses carry neither a body nor a content-length.
bool carries_body(unsigned status);

// The date header's value, IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// independent of the process's locale.
std::string http_date(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Completion of a connection's or a stream's coroutine: they catch what they
// expect, so an exception reaching here is logged once (error, "http").
void log_escaped(std::exception_ptr failure);

}  // namespace qel_api_gateway::http::detail
