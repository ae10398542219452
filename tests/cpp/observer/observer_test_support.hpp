#pragma once
// Helpers of the observer's tests.

#include <chrono>
#include <cstddef>
#include <thread>

#include "observer/state.hpp"
#include "observer/types.hpp"

namespace qel_observer_test {

// Lets a test act only once `count` waits on the service are registered
// (or gone, for 0): true when the count is reached within a generous bound.
inline bool await_pending(const qel_api_observer::state::Observer& observer, qel_api_observer::ServiceID id,
                          std::size_t count = 1) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (observer.pending_waits(id) != count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace qel_observer_test
