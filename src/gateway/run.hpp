#pragma once
// The HTTP gateway's main task, as started by the Python entry (with ADDRS)
// or by a test (with a table of free ports). In order: one connection to the
// observer (entry 0), WaitForService "gateway", the service channels and the
// application (entries 2, 4, 5), the listener on entry 3, NotifyReady
// "gateway", then HTTP/1.1 and cleartext HTTP/2. It never reports
// NotifyFailed. A stop cancels a call to the observer in flight (the task
// then ends Cancelled); once serving, the task ends only when the runtime's
// teardown drops it, with its listener and connections. It writes none of
// its own end lines.

#include <memory>

#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_gateway {

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs,
                                     std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_gateway
