#include "utils/runtime/pause.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_api_utils::runtime {

boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
    namespace asio = boost::asio;
    // expires_after saturates at the clock's end, so max() means "forever".
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    // The timer belongs to this frame alone, so nothing cancels it: its only
    // outcome is the time being up.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace qel_api_utils::runtime
