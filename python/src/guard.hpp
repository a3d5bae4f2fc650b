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

#include "internal_fault.hpp"
#include "panic.hpp"
#include "python.hpp"
#include "python_error.hpp"
#include "thread_exit.hpp"
#include "worker_pool.hpp"

namespace tarnu::py {

// Runs body() and returns its result; on failure returns `failure` with the
// interpreter's error indicator set.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        // The interpreter ended this thread in a call into it that is not
        // parked by itself: it must not come back (see thread_exit.hpp).
        park_exiting_thread();
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) {
            raise_panic("an error was reported without a pending Python exception");
        }
    } catch (const tarnu::InternalFault& fault) {
        raise_panic(fault.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const tarnu::WorkerStartError& error) {
        // As the interpreter's own threads report it: the environment's
        // failure, which the caller may catch and retry.
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (const std::exception& error) {
        raise_panic(error.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
    return failure;
}

}  // namespace tarnu::py
