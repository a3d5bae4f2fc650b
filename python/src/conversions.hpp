// Conversion of Python arguments to the values the core takes.
//
// Each function throws PythonError with the interpreter's error set when the
// object does not convert; the caller adds the note naming its parameter.
#pragma once

#include <cstdint>
#include <string>

#include "python.hpp"
#include "records/registration_config.hpp"

namespace tarnu::py {

// An int (bool included) or any object with __index__, as an unsigned
// 64-bit value: TypeError for anything else (floats included), OverflowError
// for a negative value or one above 2^64 - 1.
std::uint64_t to_u64(PyObject* object);

// PyFloat_AsDouble: floats, ints (OverflowError when too large), objects
// with __float__ or __index__; TypeError otherwise. NaN and infinities pass.
double to_f64(PyObject* object);

// True and False, and NumPy's bool scalar; TypeError for anything else,
// the ints 0 and 1 included.
bool to_bool(PyObject* object);

// A str (or str subclass) as UTF-8: TypeError for other types,
// UnicodeEncodeError for a str holding a lone surrogate.
std::string to_text(PyObject* object);

// A tuple (or tuple subclass) of two items, each by to_f64, as (lower,
// upper): TypeError for anything else (a list included), ValueError for
// another length. Neither the order nor the sign of the bounds is tested.
ScaleBounds to_scale_bounds(PyObject* object);

// The UTF-8 text of a str, or nothing when it cannot be encoded (no error
// stays set).
bool text_if_utf8(PyObject* str, std::string& out);

// The name of an object's type, for messages.
std::string type_name(PyObject* object);

}  // namespace tarnu::py
