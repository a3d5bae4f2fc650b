// Binding of a call's positional tuple and keyword dictionary to named
// parameters.
#pragma once

#include <cstddef>
#include <span>

#include "owned_ref.hpp"
#include "python.hpp"

namespace tarnu::py {

struct Signature {
    const char* function;                     // as the messages name it, e.g. "register"
    std::span<const char* const> parameters;  // all parameters, in order
    std::size_t positional;                   // the first ones may be given by position
    std::size_t required;                     // the first ones must be given
};

// Fills out[i] with a new reference to the argument of parameter i, or leaves
// it empty when the parameter was not passed. TypeError for more positional
// arguments than allowed, a keyword that is not a str or names no parameter,
// a parameter given twice, or a required parameter missing, in that order.
void bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<Ref> out);

}  // namespace tarnu::py
