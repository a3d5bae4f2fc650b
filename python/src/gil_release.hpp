// Releases the interpreter lock for the length of a scope and takes it back
// on every way out of it, an exception included. Nothing inside the scope may
// touch a Python object.
#pragma once

#include "python.hpp"

namespace tarnu::py {

class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tarnu::py
