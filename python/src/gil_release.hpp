// Releases the interpreter lock for the length of a scope and takes it back
// on every way out of it, an exception included. Nothing inside the scope may
// touch a Python object.
#pragma once

#include "python.hpp"
#include "thread_exit.hpp"

namespace tarnu::py {

class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    // A finalising interpreter ends the thread here instead of handing it
    // the lock: it is parked before anything of the call runs without it.
    ~GilRelease() { python_call([this] { PyEval_RestoreThread(state_); }); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tarnu::py
