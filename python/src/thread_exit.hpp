// Threads that the interpreter ends while it finalises.
//
// Once the interpreter finalises, a thread other than the finalising one
// that tries to take the interpreter lock back is ended: interpreters before
// 3.14 call pthread_exit, which unwinds the thread's stack as a forced
// unwind (abi::__forced_unwind). Unwinding through this module's frames
// would run destructors that release Python references without the lock,
// and a noexcept frame on the way aborts the process. So every place where
// the lock can be taken back catches the forced unwind right there and
// parks the thread for good instead, as later interpreters do themselves:
// nothing of the call runs any more, and the process exits as if the thread
// had ended.
//
// A catch (...) in this module must let the forced unwind through. The C++
// runtime terminates when a forced unwind is caught while a C++ exception is
// caught, so no call into the interpreter is made inside a catch handler.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

namespace tarnu::py {

// Blocks the calling thread until the process ends.
[[noreturn]] inline void park_exiting_thread() noexcept {
    for (;;) pause();
}

// Runs a call into the interpreter that may run Python code, which may give
// up the interpreter lock and take it back; a thread ended on the way back
// is parked inside this frame, before any destructor of the caller runs.
// (The forced unwind is no C++ object: the runtime binds the handler's
// reference to null, which the undefined-behaviour sanitizer would report.)
template <class Call>
__attribute__((no_sanitize("undefined"))) decltype(auto) python_call(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_exiting_thread();
    }
}

}  // namespace tarnu::py
