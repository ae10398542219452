#pragma once
// The configuration service's main task, as started by the Python entry (with ADDRS)
// or by a test (with a table of free ports). The task registers every
// long-lived resource it creates with `stops`; after a stop it may be
// destroyed at any suspension point and writes none of its own end lines.

#include <memory>

#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_config {

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs,
                                     std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_config
