// The panic exception: how an internal fault reaches Python code.
#pragma once

#include <string_view>

#include "python.hpp"

namespace tarnu::py {

// The class PanicException, derived from BaseException so that a plain
// `except Exception` does not swallow it. Created on first use and kept for
// the life of the process; it is not an attribute of the module. Returns a
// borrowed reference, or null with the creation's error set.
PyObject* panic_exception_type() noexcept;

// Sets the panic exception with the given message as the pending exception.
// If even the class cannot be made, the creation's error stays pending.
void raise_panic(std::string_view message) noexcept;

}  // namespace tarnu::py
