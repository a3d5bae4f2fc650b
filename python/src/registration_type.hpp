// The Python class Registration: an immutable holder of one result record.
#pragma once

#include "python.hpp"
#include "records/registration_result.hpp"

namespace tarnu::py {

// The class, created on the first call and kept for the life of the
// process. A borrowed reference, or null with the interpreter's error from
// the type creation set.
PyObject* registration_type_object() noexcept;

// A new Registration object holding a copy of the record.
PyObject* wrap_registration(const tarnu::Registration& record);

}  // namespace tarnu::py
