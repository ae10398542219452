#pragma once
// The module's functions on the C++ side, one table row each, in the order
// the module adds them. The Python glue only converts: it holds the
// interpreter lock where these say so and turns an error text into the
// function's exception.

#include <array>
#include <memory>
#include <string_view>

#include "core/ctrl_c.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_core {

using MainTaskFactory = qel_api_utils::runtime::MainTask (*)(qel_api_utils::Addrs,
                                                            std::shared_ptr<qel_api_utils::runtime::StopRegistry>);

struct ServiceFunction {
    std::string_view name;       // the Python function name
    const char* doc;             // its doc text (the host reads the signature from it)
    std::string_view display;    // the name in outcome lines; empty for cli
    MainTaskFactory main_task;   // null for cli
    bool sets_up_logging;        // set the log output up from the configuration first
};

const std::array<ServiceFunction, 5>& service_functions();

// Builds a runtime, creates the main task with a copy of `addrs` and runs it
// under qel_runtime with `ctrl_c`. The error text is what Python raises:
// "Failed to create runtime {}" or "{} ошибка {}". Call without the
// interpreter lock.
qel_api_utils::Result<void> run_service(const ServiceFunction& function, qel_api_utils::Addrs addrs,
                                        qel_api_utils::Result<CtrlCListener> ctrl_c = CtrlCListener::listen());

}  // namespace qel_api_core
