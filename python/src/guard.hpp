// The guard around every entry that the interpreter calls.
//
// A pending Python error (PythonError) becomes the entry's failure value. An
// internal fault, or any other C++ exception, becomes the panic exception; an
// exhausted allocator becomes MemoryError, a worker pool that cannot start a
// thread RuntimeError. No C++ exception reaches the interpreter. A thread
// that the finalising interpreter ends is parked.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "panic.hpp"
#include "parallel/worker_pool.hpp"
#include "python.hpp"
#include "python_error.hpp"
#include "base/internal_fault.hpp"
#include "thread_exit.hpp"

namespace tarnu::py {

// Runs body() and returns its result; on failure returns `failure` with the
// interpreter's error indicator set.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
    // The panic is raised after the handler, as raising it may run Python
    // code (see thread_exit.hpp); `caught` keeps the message alive.
    std::exception_ptr caught;
    const char* panic = nullptr;
    try {
        // A thread that the interpreter ends in a call that is not parked
        // by itself is parked here: it must not come back.
        return python_call(std::forward<Body>(body));
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) panic = "an error was reported without a pending Python exception";
    } catch (const tarnu::InternalFault& fault) {
        caught = std::current_exception();
        panic = fault.what();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const tarnu::WorkerStartError& error) {
        // As the interpreter's own threads report it: the environment's
        // failure, which the caller may catch and retry.
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (const std::exception& error) {
        caught = std::current_exception();
        panic = error.what();
    } catch (...) {
        panic = "unknown C++ exception";
    }
    if (panic != nullptr) raise_panic(panic);
    return failure;
}

}  // namespace tarnu::py
