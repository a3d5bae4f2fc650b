// The one translation unit that owns NumPy's API table (the others that
// include NumPy's headers define NO_IMPORT_ARRAY).
#include "numpy_array.hpp"

#include <cstring>
#include <string>

#define TARNU_NUMPY_API_OWNER
#include "numpy_api.hpp"

#include "conversions.hpp"
#include "notes.hpp"
#include "python_error.hpp"
#include "base/internal_fault.hpp"
#include "text.hpp"

namespace tarnu::py {

static_assert(sizeof(Point3) == 3 * sizeof(double), "a point is three packed doubles");

namespace {

// Text of the pending exception as "TypeName: message"; clears it.
std::string describe_pending_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    python_call([&] { PyErr_NormalizeException(&type, &value, &traceback); });
    Ref type_ref = Ref::steal(type);
    Ref value_ref = Ref::steal(value);
    Ref traceback_ref = Ref::steal(traceback);
    std::string out = "unknown error";
    if (value_ref) {
        out = type_name(value_ref.get());
        Ref text = Ref::steal(python_call([&] { return PyObject_Str(value_ref.get()); }));
        std::string message;
        if (text && text_if_utf8(text.get(), message) && !message.empty()) out = concat(out, ": ", message);
    }
    clear_python_error();
    return out;
}

// Fetches the table through _import_array itself: NumPy's import macros
// print the error (a SystemExit raised while NumPy loads would end the
// process there) and replace it by an ImportError of their own.
void ensure_numpy_api() {
    if (PyArray_API != nullptr) return;
    if (python_call([] { return _import_array(); }) < 0) {
        // A failed version check may leave the table set: a later call must
        // try again rather than use it.
        PyArray_API = nullptr;
        // The caller asked to stop: not a fault of this module.
        if (PyErr_ExceptionMatches(PyExc_SystemExit) ||
            PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            throw_pending();
        }
        internal_fault(concat("Failed to access NumPy array API capsule: ", describe_pending_error()));
    }
}

bool is_2d_float64(PyObject* object) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 2) return false;
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (float64 == nullptr) throw_pending();
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64) != 0;
    Py_DECREF(float64);
    return equivalent;
}

void owner_destructor(PyObject* capsule) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "tarnu.buffer"));
}

}  // namespace

double ArrayView::at(std::int64_t i, std::int64_t j) const {
    double value;
    std::memcpy(&value, data + i * row_stride + j * column_stride, sizeof value);
    return value;
}

ArrayView view_of(const HeldArray& held) {
    auto* array = reinterpret_cast<PyArrayObject*>(held.object());
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    ArrayView view;
    view.data = static_cast<const char*>(PyArray_DATA(array));
    view.rows = dims[0];
    view.columns = dims[1];
    view.row_stride = strides[0];
    view.column_stride = strides[1];
    return view;
}

HeldArray to_float64_array(PyObject* object) {
    ensure_numpy_api();
    if (is_2d_float64(object)) return HeldArray(Ref::borrow(object));

    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (float64 == nullptr) throw_pending();
    // PyArray_FromAny takes over the descriptor reference.
    Ref converted = Ref::steal(check(python_call([&] {
        return PyArray_FromAny(object, float64, 0, 0, NPY_ARRAY_FORCECAST, nullptr);
    })));
    if (!is_2d_float64(converted.get())) {
        const int dimensions =
            PyArray_Check(converted.get())
                ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(converted.get()))
                : -1;
        raise(PyExc_TypeError,
              concat("'", type_name(object),
                     "' object cannot be converted to a two-dimensional float64 array (it has ",
                     std::to_string(dimensions), " dimensions)"));
    }
    return HeldArray(std::move(converted));
}

std::vector<Point3> points_from_array(const char* name, HeldArray& array) {
    // Python code that ran since the array was converted (an option's
    // __index__, the __array__ of a later argument) may have reshaped or
    // retyped it in place. Converting it again leaves a still valid array as
    // it is and gives anything else the error or the cast of a first
    // conversion.
    array = with_note(name, [&] { return to_float64_array(array.object()); });
    const ArrayView view = view_of(array);
    if (view.columns != 3) {
        raise(PyExc_ValueError, concat(name, " must have shape (N, 3), got [",
                                       std::to_string(view.rows), ", ",
                                       std::to_string(view.columns), "]"));
    }
    std::vector<Point3> points;
    if (view.rows == 0) return points;
    points.resize(static_cast<std::size_t>(view.rows));
    if (view.row_stride == 24 && view.column_stride == 8) {
        std::memcpy(points.data(), view.data, points.size() * sizeof(Point3));
    } else {
        for (std::int64_t i = 0; i < view.rows; ++i) {
            Point3& p = points[static_cast<std::size_t>(i)];
            p.x = view.at(i, 0);
            p.y = view.at(i, 1);
            p.z = view.at(i, 2);
        }
    }
    return points;
}

PyObject* float64_array(std::vector<double>&& values, std::span<const std::int64_t> shape) {
    ensure_numpy_api();
    const int dimensions = static_cast<int>(shape.size());
    if (dimensions < 1 || dimensions > 2) internal_fault("unsupported result array rank");
    npy_intp dims[2] = {0, 0};
    npy_intp strides[2] = {0, 0};
    std::int64_t count = 1;
    for (int d = 0; d < dimensions; ++d) {
        dims[d] = static_cast<npy_intp>(shape[static_cast<std::size_t>(d)]);
        count *= shape[static_cast<std::size_t>(d)];
    }
    if (count != static_cast<std::int64_t>(values.size())) {
        internal_fault("result array shape does not match its values");
    }
    // C order; an empty array has all strides 0.
    if (count > 0) {
        std::int64_t stride = sizeof(double);
        for (int d = dimensions - 1; d >= 0; --d) {
            strides[d] = static_cast<npy_intp>(stride);
            stride *= shape[static_cast<std::size_t>(d)];
        }
    }
    if (values.capacity() == 0) values.reserve(1);  // a real buffer to point at

    auto* buffer = new std::vector<double>(std::move(values));
    Ref owner = Ref::steal(PyCapsule_New(buffer, "tarnu.buffer", owner_destructor));
    if (!owner) {
        delete buffer;
        throw_pending();
    }
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (float64 == nullptr) throw_pending();
    Ref array = Ref::steal(check(PyArray_NewFromDescr(&PyArray_Type, float64, dimensions, dims,
                                                       strides, buffer->data(),
                                                       NPY_ARRAY_WRITEABLE, nullptr)));
    // PyArray_SetBaseObject takes over the owner's reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) <
        0) {
        throw_pending();
    }
    return array.release();
}

PyObject* points_to_array(std::vector<double>&& values) {
    const std::int64_t shape[2] = {static_cast<std::int64_t>(values.size() / 3), 3};
    return float64_array(std::move(values), shape);
}

}  // namespace tarnu::py
