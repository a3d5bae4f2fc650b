// Raising and passing on the interpreter's pending exception through C++.
//
// Code of the binding layer reports a Python error by setting the
// interpreter's error indicator and throwing PythonError; the guard around
// every entry from the interpreter catches it and returns the failure value.
// Unwinding releases every reference and buffer on the way out.
#pragma once

#include <string>

#include "python.hpp"
#include "thread_exit.hpp"

namespace tarnu::py {

struct PythonError {};

// The error indicator is set: pass it on.
[[noreturn]] inline void throw_pending() { throw PythonError{}; }

// Sets an exception of the given type with a UTF-8 message and passes it on.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

// Drops the pending exception; dropping it may run Python code (a __del__).
inline void clear_python_error() {
    python_call([] { PyErr_Clear(); });
}

// Throws PythonError when a call returned null.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw_pending();
    return result;
}

}  // namespace tarnu::py
