#pragma once
// The observer's main task over a given registry and with its
// WaitForService limit as a parameter, so tests can watch the registry
// (a wait in flight) and see the time-out answer without waiting the full
// limit. run() is this with a new registry and kWaitForServiceLimit.

#include <chrono>
#include <memory>

#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_observer::state {
class Observer;
}

namespace qel_api_observer::detail {

qel_api_utils::runtime::MainTask serve(qel_api_utils::Addrs addrs,
                                       std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops,
                                       std::chrono::steady_clock::duration wait_limit,
                                       std::shared_ptr<state::Observer> observer);

}  // namespace qel_api_observer::detail
