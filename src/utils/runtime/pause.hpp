#pragma once
// A pause inside a coroutine: waits `duration` on the coroutine's executor.
// It has no outcome to check: it ends when the time is up, and a stopping
// run's teardown destroys the frame that waits in it. pause_for(
// std::chrono::steady_clock::duration::max()) waits until then.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace qel_api_utils::runtime {

boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration);

}  // namespace qel_api_utils::runtime
