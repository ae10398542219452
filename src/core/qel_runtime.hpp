#pragma once
// The one place a service's life ends: runs the service's main task on its
// runtime and races it against Ctrl+C. Whichever ends first, the whole
// service is torn down (stop actions while the io threads still run, then
// the io threads stopped and joined, then the io_context destroyed with every
// suspended coroutine frame) and only then is the one outcome line written:
//   main task ok     Info  "{} сервис остановлен"            -> success
//   main task error  Error "{} ошибка {}"                     -> that same text
//   Ctrl+C           Info  "Ctrl+C, остановка процесса..."    -> success
// A Ctrl+C listener that cannot be set up fails the run like a main task
// error, since the service never ran.
//
// Called on the thread that runs the service (the Python entry or a test),
// which blocks until the run is over.

#include <memory>
#include <string_view>

#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_core {

inline constexpr std::string_view kLogTarget = "qel_api_core::qel_api_core";

// `task` must have been created for `runtime` (with its stop registry). An
// exception that escaped the main task is rethrown after the teardown,
// without an outcome line.
qel_api_utils::Result<void> qel_runtime(std::string_view display_name,
                                        std::unique_ptr<qel_api_utils::runtime::Runtime> runtime,
                                        qel_api_utils::runtime::MainTask task);

}  // namespace qel_api_core
