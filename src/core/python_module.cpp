// The CPython entry of qel_api_core: single-phase init, one module object per
// process, five functions that take no arguments. Service functions run with
// the interpreter lock released for the whole life of the service; no C++
// exception ever reaches the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "config/init_logger.hpp"
#include "config/logger.hpp"
#include "core/services.hpp"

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

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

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
        GilRelease release;
        try {
            outcome = qel_api_core::run_service(function, qel_api_utils::ADDRS);
        } catch (...) {
            panic = std::current_exception();
        }
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) return raise(PyExc_RuntimeError, "panic: " + describe(panic));
    if (!outcome->ok()) return raise(PyExc_RuntimeError, outcome->error().text);
    Py_RETURN_NONE;
}

PyObject* cli_function(PyObject* /*module*/, PyObject* /*no_args*/) {
    try {
        auto outcome = qel_api_core::run_cli();
        if (!outcome.ok()) return raise(PyExc_Exception, "Ошибка запуска CLI: " + outcome.error().text);
    } catch (...) {
        return raise(PyExc_RuntimeError, "panic: " + describe(std::current_exception()));
    }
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
    "",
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
