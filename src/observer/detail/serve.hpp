#pragma once
// The observer's main task with its WaitForService limit as a parameter, so
// tests can see the time-out answer without waiting the full limit. run()
// is this with kWaitForServiceLimit.

#include <chrono>
#include <memory>

#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_observer::detail {

qel_api_utils::runtime::MainTask serve(qel_api_utils::Addrs addrs,
                                       std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops,
                                       std::chrono::steady_clock::duration wait_limit);

}  // namespace qel_api_observer::detail
