#include "core/services.hpp"

#include <fmt/format.h>

#include "config/run.hpp"
#include "core/qel_runtime.hpp"
#include "gateway/run.hpp"
#include "msp/run.hpp"
#include "observer/run.hpp"

namespace qel_api_core {

const std::array<ServiceFunction, 5>& service_functions() {
    static const std::array<ServiceFunction, 5> kFunctions{{
        {"msp_runtime", "msp_runtime()\n--\n\n", "MSP", &qel_api_msp::run, true},
        {"config_runtime", "config_runtime()\n--\n\n", "CONFIG", &qel_api_config::run, false},
        {"observer_runtime", "observer_runtime()\n--\n\n", "Observer", &qel_api_observer::run, true},
        {"gateway_runtime", "gateway_runtime()\n--\n\n", "GATEWAY", &qel_api_gateway::run, true},
        {"cli", "cli()\n--\n\n", "", nullptr, false},
    }};
    return kFunctions;
}

qel_api_utils::Result<void> run_service(const ServiceFunction& function, qel_api_utils::Addrs addrs) {
    auto runtime = qel_api_utils::runtime::Runtime::create();
    if (!runtime.ok()) {
        return qel_api_utils::Error::internal(fmt::format("Failed to create runtime {}", runtime.error().text));
    }
    auto task = function.main_task(addrs, (*runtime)->stops());
    return qel_runtime(function.display, std::move(*runtime), std::move(task));
}

}  // namespace qel_api_core
