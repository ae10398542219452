// The CPython entry of qel_api_core: single-phase init, one module object per
// process, five functions that take no arguments. Service functions run with
// the interpreter lock released for the whole life of the service; no C++
// exception ever reaches the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/arguments.hpp"
#include "cli/run.hpp"
#include "config/log_setup.hpp"
#include "config/logger.hpp"
#include "core/services.hpp"
#include "utils/exception_text.hpp"

namespace {

using qel_api_core::ServiceFunction;

// Releases the interpreter lock for its scope and takes it back on every exit.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// The exception keeps its type even if the text is not valid UTF-8 (a path
// or a peer's bytes inside an error): such bytes become U+FFFD.
PyObject* raise(PyObject* type, const std::string& text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return nullptr;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return nullptr;
}

// A C++ exception is a bug of ours, never a service outcome; it reaches
// Python as RuntimeError "panic: ..." after the runtime has been dropped.
template <std::size_t Index>
PyObject* service_function(PyObject* /*module*/, PyObject* /*no_args*/) {
    const ServiceFunction& function = qel_api_core::service_functions()[Index];
    std::optional<qel_api_utils::Result<void>> outcome;
    std::exception_ptr panic;
    try {
        qel_api_config::logger::route_library_logs();
        if (function.sets_up_logging) qel_api_config::init_logger_from_config();
        // Ctrl+C reaches the run from here on. One that came before, after
        // the interpreter last looked, only tripped the interpreter's own
        // handler, which would run once the service had ended of itself:
        // it runs now instead, and the call raises its KeyboardInterrupt
        // with nothing started, as if it had come before the call.
        auto ctrl_c = qel_api_core::CtrlCListener::listen();
        if (PyErr_CheckSignals() != 0) return nullptr;
        GilRelease release;
        try {
            outcome = qel_api_core::run_service(function, qel_api_utils::ADDRS, std::move(ctrl_c));
        } catch (...) {
            panic = std::current_exception();
        }
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) return raise(PyExc_RuntimeError, "panic: " + qel_api_utils::exception_text(panic));
    if (!outcome->ok()) return raise(PyExc_RuntimeError, outcome->error().text);
    Py_RETURN_NONE;
}

// Python's own buffered streams and C's, so text written before the utility
// comes out before its output, and is not lost when it ends the process.
void flush_standard_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (!stream || stream == Py_None) continue;
        PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
        if (flushed) {
            Py_DECREF(flushed);
        } else {
            PyErr_Clear();  // a closed or broken stream has nothing more to give
        }
    }
    std::fflush(nullptr);
}

qel_api_utils::Error not_utf8(std::size_t index) {
    return qel_api_utils::Error::invalid_argument(
        fmt::format("аргумент командной строки {} не является текстом UTF-8", index));
}

// The utility's words: "qel-api", then the program's own arguments,
// sys.argv[1:]. Only when there is no sys.argv list (a host that set none)
// do they come from the process's arguments less its leading paths.
qel_api_utils::Result<std::vector<std::string>> cli_words() {
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    if (!argv || !PyList_Check(argv)) {
        auto args = qel_api_cli::process_arguments();
        for (std::size_t i = 0; i < args.size(); ++i) {
            PyObject* text = PyUnicode_DecodeUTF8(args[i].data(), static_cast<Py_ssize_t>(args[i].size()), "strict");
            if (!text) {
                PyErr_Clear();
                return not_utf8(i);
            }
            Py_DECREF(text);
        }
        return qel_api_cli::skip_leading_path_args(std::move(args));
    }
    std::vector<std::string> words{"qel-api"};
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(argv); ++i) {
        PyObject* item = PyList_GET_ITEM(argv, i);  // borrowed
        Py_ssize_t size = 0;
        // Undecodable bytes reach sys.argv as lone surrogates, which UTF-8 refuses.
        const char* utf8 = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            return not_utf8(static_cast<std::size_t>(i));
        }
        words.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return words;
}

// Runs with the interpreter lock held. Help, the version and malformed
// command lines end the process here, the only place that may.
PyObject* cli_function(PyObject* /*module*/, PyObject* /*no_args*/) {
    std::optional<qel_api_cli::RunOutcome> outcome;
    try {
        auto words = cli_words();
        if (!words.ok()) return raise(PyExc_Exception, "Ошибка запуска CLI: " + words.error().text);
        flush_standard_streams();
        outcome = qel_api_cli::run(*words);
    } catch (...) {
        return raise(PyExc_RuntimeError, "panic: " + qel_api_utils::exception_text(std::current_exception()));
    }
    if (const auto* end = std::get_if<qel_api_cli::EndProcess>(&*outcome)) {
        flush_standard_streams();
        std::exit(end->status);
    }
    const auto& result = std::get<qel_api_utils::Result<void>>(*outcome);
    if (!result.ok()) return raise(PyExc_Exception, "Ошибка запуска CLI: " + result.error().text);
    Py_RETURN_NONE;
}

template <std::size_t Index>
PyMethodDef method() {
    const ServiceFunction& function = qel_api_core::service_functions()[Index];
    return {function.name.data(), service_function<Index>, METH_NOARGS, function.doc};
}

PyMethodDef g_methods[] = {
    method<0>(),
    method<1>(),
    method<2>(),
    method<3>(),
    {qel_api_core::service_functions()[4].name.data(), cli_function, METH_NOARGS,
     qel_api_core::service_functions()[4].doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "qel_api_core",
    "The native core of the drone programming interface.\n\n"
    "Each of the five functions runs one long-lived service on the calling\n"
    "thread until it ends, fails (RuntimeError) or is stopped with Ctrl+C\n"
    "(returns None, then KeyboardInterrupt in the caller; with SIGINT ignored,\n"
    "None alone): msp_runtime (the flight-controller and Dynamixel service),\n"
    "config_runtime (the configuration service), observer_runtime (the\n"
    "readiness observer), gateway_runtime (the HTTP/JSON gateway) and cli (the\n"
    "command-line utility). The services talk gRPC to each other on the IPv6\n"
    "loopback address only; settings come from config.toml, searched from the\n"
    "working directory upwards, laid over the built-in configuration, except\n"
    "the MSP service's msp settings, which it takes from the configuration\n"
    "service (from config_runtime()'s config.toml).",
    0,
    nullptr,  // functions are added after creation, in order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_owner{kNoInterpreter};
PyObject* g_module = nullptr;  // kept for later imports; touched only under the lock

int init_module(PyObject* module) { return PyModule_AddFunctions(module, g_methods); }

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qel_api_core() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1 && PyErr_Occurred()) return nullptr;

    std::int64_t expected = kNoInterpreter;
    if (!g_owner.compare_exchange_strong(expected, id) && expected != id) {
        return raise(PyExc_ImportError, "qel_api_core does not support sub-interpreters: it belongs to the "
                                        "interpreter that imported it first");
    }
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (!module) return nullptr;
    if (init_module(module) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(module);
    g_module = module;
    return module;
}
