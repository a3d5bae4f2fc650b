/*
 * Binds a call's positional tuple and keyword dictionary into `out`, one slot per parameter index,
 * and reports each misuse as a TypeError. Positional arguments fill the first slots in order. Each
 * keyword then fills the slot of the parameter it names, and a slot that is already set counts as
 * a duplicate. Last, the first `signature.required` slots must be set. `out` must hold at least
 * one slot per parameter, all of them empty on entry.
 */
#include "arguments.hpp"

#include "python_error.hpp"

namespace tarnu::py {

namespace {

// Takes over `message`. A null message means PyUnicode_FromFormat failed with its own error
// pending, so that error is thrown instead of a TypeError.
[[noreturn]] void raise_formatted(PyObject* message) {
    if (message == nullptr) throw_pending();
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    throw_pending();
}

}  // namespace

void bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<Ref> out) {
    const std::size_t count = signature.parameters.size();
    // A null tuple counts as no positional arguments. A negative size is the error return of
    // PyTuple_Size.
    const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
    if (given < 0) throw_pending();

    // For example, with positional 2 and required 1, three arguments give "takes from 1 to 2
    // positional arguments but 3 were given". With both counts at 1, the message is "takes 1
    // positional argument".
    if (static_cast<std::size_t>(given) > signature.positional) {
        const auto most = static_cast<unsigned long>(signature.positional);
        const auto least = static_cast<unsigned long>(signature.required);
        if (least == most) {
            raise_formatted(PyUnicode_FromFormat(
                "%s() takes %lu positional argument%s but %zd were given", signature.function,
                most, most == 1 ? "" : "s", given));
        }
        raise_formatted(PyUnicode_FromFormat(
            "%s() takes from %lu to %lu positional arguments but %zd were given",
            signature.function, least, most, given));
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        // Since given ≤ positional here, these stay within the positional slots.
        out[static_cast<std::size_t>(i)] = Ref::borrow(PyTuple_GetItem(args, i));
    }

    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise_formatted(
                    PyUnicode_FromFormat("%s() keywords must be strings", signature.function));
            }
            // `count` marks no matching parameter name.
            std::size_t index = count;
            for (std::size_t p = 0; p < count; ++p) {
                if (PyUnicode_CompareWithASCIIString(key, signature.parameters[p]) == 0) {
                    index = p;
                    break;
                }
            }
            if (index == count) {
                raise_formatted(PyUnicode_FromFormat(
                    "%s() got an unexpected keyword argument '%U'", signature.function, key));
            }
            // Set either by position or by an earlier keyword, as in f(1, points=2).
            if (out[index]) {
                raise_formatted(PyUnicode_FromFormat("%s() got multiple values for argument '%s'",
                                                     signature.function,
                                                     signature.parameters[index]));
            }
            out[index] = Ref::borrow(value);
        }
    }

    // Optional slots stay empty, and the caller supplies their defaults.
    for (std::size_t p = 0; p < signature.required; ++p) {
        if (!out[p]) {
            raise_formatted(PyUnicode_FromFormat("%s() missing required argument '%s'",
                                                 signature.function, signature.parameters[p]));
        }
    }
}

}  // namespace tarnu::py
