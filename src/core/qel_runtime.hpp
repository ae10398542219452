#pragma once
// The one place a service's life ends: runs the service's main task on its
// runtime and races it against Ctrl+C. Whichever ends first, the whole
// service is torn down (stop actions while the io threads still run, then
// the io threads stopped and joined, then the io_context destroyed with every
// suspended coroutine frame) and only then is the one outcome line written:
//   main task ok     Info  "{} сервис остановлен"            -> success
//   main task error  Error "{} ошибка {}"                     -> that same text
//   Ctrl+C           Info  "Ctrl+C, остановка процесса..."    -> success
// A Ctrl+C listener that could not be set up fails the run like a main task
// error, since the service never ran.
//
// Called on the thread that runs the service (the Python entry or a test),
// which blocks until the run is over.

#include <memory>
#include <string_view>

#include "core/ctrl_c.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_api_core {

inline constexpr std::string_view kLogTarget = "qel_api_core::qel_api_core";

// `task` must have been created for `runtime` (with its stop registry). An
// exception that escaped the main task is rethrown after the teardown,
// without an outcome line. `ctrl_c` is the run's Ctrl+C: by default one
// listening from the call on; the Python entry hands in one it made before
// it let go of the interpreter (python_module.cpp).
qel_api_utils::Result<void> qel_runtime(
    std::string_view display_name, std::unique_ptr<qel_api_utils::runtime::Runtime> runtime,
    qel_api_utils::runtime::MainTask task,
    qel_api_utils::Result<CtrlCListener> ctrl_c = CtrlCListener::listen());

}  // namespace qel_api_core
