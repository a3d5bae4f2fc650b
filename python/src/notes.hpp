// The note "while processing '<parameter>'" on a conversion error.
#pragma once

#include <utility>

#include "python_error.hpp"

namespace tarnu::py {

// Adds the note to the pending exception through its add_note method. On an
// interpreter without exception notes the exception goes on without it.
void add_parameter_note(const char* parameter) noexcept;

// Runs convert(); a Python error it raises gets the note naming `parameter`.
// The note is added after the handler, as adding it may run Python code
// (see thread_exit.hpp).
template <class Convert>
auto with_note(const char* parameter, Convert&& convert) -> decltype(convert()) {
    try {
        return std::forward<Convert>(convert)();
    } catch (const PythonError&) {
    }
    add_parameter_note(parameter);
    throw_pending();
}

}  // namespace tarnu::py
