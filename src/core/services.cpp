/*
 * Holds the table of the module's five functions and the path from a row to a running service.
 * service_functions builds the rows once, in the order the module registers them. Each row pairs a
 * Python name with its doc text, the display name used in outcome lines, the main-task factory and
 * whether logging is set up first. run_service creates a runtime, asks the row's factory for the
 * main task bound to that runtime's stop registry, and hands both to qel_runtime together with the
 * Ctrl+C listener.
 */
#include "core/services.hpp"

#include <fmt/format.h>

#include "config/run.hpp"
#include "core/qel_runtime.hpp"
#include "gateway/run.hpp"
#include "msp/run.hpp"
#include "observer/run.hpp"

namespace qel_api_core {

namespace {

// CPython reads the signature from the text before "--"; the rest is the
// function's help. The blocking contract is the same for the four services.
#define QEL_SERVICE_ENDS                                                                         \
    "Blocks the calling thread until the service ends (returns None), fails\n"                 \
    "(raises RuntimeError with the error text) or is stopped with Ctrl+C: it\n"                \
    "then returns None, and the interpreter raises KeyboardInterrupt in the\n"                 \
    "caller, as for any Ctrl+C; in a process whose SIGINT is ignored, it\n"                    \
    "returns None alone. The interpreter lock is released meanwhile."

// Placed before QEL_SERVICE_ENDS only in the docs of the observer and the gateway, which read
// config.toml just for their log level.
#define QEL_LOG_LEVEL_ONLY                                                                       \
    "Its log level comes from config.toml, searched from the working directory\n"              \
    "upwards.\n\n"

// The text before "--" is the signature CPython shows; literal concatenation appends the shared
// QEL_SERVICE_ENDS text at the end.
constexpr const char* kMspDoc =
    "msp_runtime()\n--\n\n"
    "Run the flight-controller (MSP) and Dynamixel service.\n\n"
    "Waits for the readiness observer, takes its msp settings (transport,\n"
    "address, port, serial device, baud rate) from the configuration service,\n"
    "which reads them from the config.toml found from config_runtime()'s\n"
    "working directory, opens the serial or TCP link to the flight controller\n"
    "and serves qel.msp.MspService and qel.dxl.DxlService over gRPC on\n"
    "[::1]:50051. The config.toml found from this process's own working\n"
    "directory only sets its log level.\n\n" QEL_SERVICE_ENDS;

constexpr const char* kConfigDoc =
    "config_runtime()\n--\n\n"
    "Run the configuration service.\n\n"
    "Loads config.toml, searched from the working directory upwards, over the\n"
    "built-in configuration and serves qel.config.ConfigService over gRPC on\n"
    "[::1]:50059.\n\n" QEL_SERVICE_ENDS;

constexpr const char* kObserverDoc =
    "observer_runtime()\n--\n\n"
    "Run the readiness observer.\n\n"
    "Serves qel.observer.ObserverService over gRPC on [::1]:50060; the other\n"
    "services wait here until the services they depend on are running. Start\n"
    "it first.\n\n" QEL_LOG_LEVEL_ONLY QEL_SERVICE_ENDS;

constexpr const char* kGatewayDoc =
    "gateway_runtime()\n--\n\n"
    "Run the HTTP/JSON gateway.\n\n"
    "Serves HTTP/1.1 and cleartext HTTP/2 on [::1]:50061 under\n"
    "/qel-api/gateway/{msp,dxl,nav,vis} and turns each request into a gRPC\n"
    "call of the MSP, navigation or vision service.\n\n" QEL_LOG_LEVEL_ONLY QEL_SERVICE_ENDS;

// The cli doc does not use QEL_SERVICE_ENDS, because cli_function runs the utility with the
// interpreter lock held instead of going through run_service.
constexpr const char* kCliDoc =
    "cli()\n--\n\n"
    "Run the command-line utility (the qel-api command).\n\n"
    "Reads the program's own command line (sys.argv[1:]) and describes the\n"
    "configuration: `config list` prints the tree of keys, `config info FIELD`\n"
    "a key's description and built-in default. Runs on the calling thread and\n"
    "returns None. Help, the version and malformed command lines end the\n"
    "process (status 0 or 2); other failures raise Exception.";

#undef QEL_SERVICE_ENDS
#undef QEL_LOG_LEVEL_ONLY

}  // namespace

const std::array<ServiceFunction, 5>& service_functions() {
    // A function-local static, so the rows are built on the first call and the reference stays
    // valid for the process; the Python method table takes name pointers and docs from it when the
    // module loads.
    static const std::array<ServiceFunction, 5> kFunctions{{
        {"msp_runtime", kMspDoc, "MSP", &qel_api_msp::run, true},
        {"config_runtime", kConfigDoc, "CONFIG", &qel_api_config::run, false},
        {"observer_runtime", kObserverDoc, "Observer", &qel_api_observer::run, true},
        {"gateway_runtime", kGatewayDoc, "GATEWAY", &qel_api_gateway::run, true},
        {"cli", kCliDoc, "", nullptr, false},
    }};
    return kFunctions;
}

qel_api_utils::Result<void> run_service(const ServiceFunction& function, qel_api_utils::Addrs addrs,
                                        qel_api_utils::Result<CtrlCListener> ctrl_c) {
    auto runtime = qel_api_utils::runtime::Runtime::create();
    // Nothing has been spawned yet, so the error returns without an outcome line, and the listener
    // in ctrl_c is dropped on return.
    if (!runtime.ok()) {
        return qel_api_utils::Error::internal(fmt::format("Failed to create runtime {}", runtime.error().text));
    }
    // The row must have a non-null factory, which excludes cli; the task receives the runtime's
    // stop registry so its stop actions run during the teardown that qel_runtime performs.
    auto task = function.main_task(addrs, (*runtime)->stops());
    return qel_runtime(function.display, std::move(*runtime), std::move(task), std::move(ctrl_c));
}

}  // namespace qel_api_core
