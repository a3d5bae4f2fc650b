/*
 * Converts Python objects to the plain values the core takes, and throws the pending Python error
 * on failure, either through throw_pending or through raise with a message built from type_name.
 * type_name and text_if_utf8 go the other way: they swallow their own errors, so that a message
 * can still be made while another failure is being reported. Calls that may run Python code go
 * through python_call.
 */
#include "conversions.hpp"

#include <string_view>

#include "owned_ref.hpp"
#include "python_error.hpp"
#include "text.hpp"

namespace tarnu::py {

// Falls back to "object" when __name__ is missing, is not a str, or cannot be encoded. Any error
// is cleared so that the caller's own error is the one set.
std::string type_name(PyObject* object) {
    Ref name = Ref::steal(python_call([object] {
        return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
    }));
    std::string out;
    if (name && PyUnicode_Check(name.get()) && text_if_utf8(name.get(), out)) return out;
    clear_python_error();
    return "object";
}

std::uint64_t to_u64(PyObject* object) {
    Ref integer;
    // Exact ints and int subclasses are used directly. Anything else goes through __index__, which
    // rejects floats with TypeError.
    if (PyLong_Check(object)) {
        integer = Ref::borrow(object);
    } else {
        integer = Ref::steal(check(python_call([object] { return PyNumber_Index(object); })));
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    // -1 cast to unsigned is 2^64 - 1, a valid result and also the error return, so the pending
    // error decides which case this is.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return static_cast<std::uint64_t>(value);
}

double to_f64(PyObject* object) {
    const double value = python_call([object] { return PyFloat_AsDouble(object); });
    // -1.0 is both a valid value and PyFloat_AsDouble's error return.
    if (value == -1.0 && PyErr_Occurred()) throw_pending();
    return value;
}

namespace {

// Any failure to read the attribute as UTF-8 text answers false and leaves no error set.
bool attribute_text_is(PyObject* object, const char* attribute,
                       std::initializer_list<std::string_view> accepted) {
    Ref value = Ref::steal(python_call([&] { return PyObject_GetAttrString(object, attribute); }));
    std::string text;
    if (!value || !PyUnicode_Check(value.get()) || !text_if_utf8(value.get(), text)) {
        clear_python_error();
        return false;
    }
    for (std::string_view candidate : accepted) {
        if (text == candidate) return true;
    }
    return false;
}

[[noreturn]] void not_a_bool(PyObject* object) {
    raise(PyExc_TypeError, concat("'", type_name(object), "' object cannot be converted to 'bool'"));
}

}  // namespace

bool to_bool(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    // Past the identity checks, only a type whose __module__ is "numpy" and whose __name__ is
    // "bool_" or "bool" is accepted, so the int 1 is rejected.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    if (!attribute_text_is(type, "__module__", {"numpy"}) ||
        !attribute_text_is(type, "__name__", {"bool_", "bool"})) {
        not_a_bool(object);
    }
    // NumPy's bool scalar: its type's __bool__, bound to the object.
    Ref method = Ref::steal(python_call([type] { return PyObject_GetAttrString(type, "__bool__"); }));
    if (!method) {
        clear_python_error();
        not_a_bool(object);
    }
    Ref result = Ref::steal(check(python_call([&] {
        return PyObject_CallFunctionObjArgs(method.get(), object, nullptr);
    })));
    // Only the True and False singletons count. Any other return value is a conversion failure.
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    not_a_bool(object);
}

std::string to_text(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        raise(PyExc_TypeError, concat("'", type_name(object), "' object cannot be converted to 'str'"));
    }
    Py_ssize_t size = 0;
    // Fails for a str holding a lone surrogate. The size is used so that embedded NUL characters
    // are kept.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw_pending();
    return std::string(data, static_cast<std::size_t>(size));
}

ScaleBounds to_scale_bounds(PyObject* object) {
    if (!PyTuple_Check(object)) {
        raise(PyExc_TypeError, concat("'", type_name(object), "' object cannot be converted to 'tuple'"));
    }
    const Py_ssize_t length = PyTuple_Size(object);
    if (length != 2) {
        raise(PyExc_ValueError,
              concat("expected tuple of length 2, but got tuple of length ", std::to_string(length)));
    }
    ScaleBounds bounds;
    // After the length check, items 0 and 1 exist. The lower bound is converted first, so its
    // error is the one reported.
    bounds.lower = to_f64(PyTuple_GetItem(object, 0));
    bounds.upper = to_f64(PyTuple_GetItem(object, 1));
    return bounds;
}

bool text_if_utf8(PyObject* str, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        clear_python_error();
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace tarnu::py
