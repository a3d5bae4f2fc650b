/*
 * Exposes one result record to Python as a class whose instances only C++ can create.
 * wrap_registration builds the type on first use through registration_type_object, allocates an
 * object with the base object's allocator, and copies the record into it in place. The getters and
 * apply read the record back through record_of: scalars become Python numbers, and the
 * column-major rotation becomes row-major numpy arrays. Each entry point from Python runs its body
 * under guarded, with null as the value handed back when the body fails.
 */
#include "registration_type.hpp"

#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "arguments.hpp"
#include "guard.hpp"
#include "notes.hpp"
#include "number_format.hpp"
#include "numpy_array.hpp"
#include "owned_ref.hpp"
#include "python_error.hpp"
#include "base/internal_fault.hpp"
#include "text.hpp"

namespace tarnu::py {

namespace {

// dealloc only frees the object's memory and never runs the record's destructor, which is sound
// only while the record needs none.
static_assert(std::is_trivially_destructible_v<tarnu::Registration>,
              "the record owns no memory, so an object frees only itself");

// PyObject_HEAD comes first so that a PyObject* of this type can be cast to RegistrationObject*;
// the record is constructed in place by wrap_registration.
struct RegistrationObject {
    PyObject_HEAD
    tarnu::Registration record;
};

// Valid only for objects of this type; every caller is a slot or method of this type.
const tarnu::Registration& record_of(PyObject* self) {
    return reinterpret_cast<RegistrationObject*>(self)->record;
}

PyObject* g_registration_type = nullptr;  // owned for the life of the process

// ---- getters ---------------------------------------------------------------

template <PyObject* (*Get)(const tarnu::Registration&)>
PyObject* property_getter(PyObject* self, void*) {
    // The template argument picks the field conversion, so one guarded wrapper serves every
    // attribute in g_getset.
    return guarded<PyObject*>(nullptr, [&] { return Get(record_of(self)); });
}

PyObject* get_iterations(const tarnu::Registration& r) {
    return check(PyLong_FromUnsignedLongLong(r.iterations));
}
// No check here: PyBool_FromLong hands back a new reference to True or False.
PyObject* get_converged(const tarnu::Registration& r) { return PyBool_FromLong(r.converged); }
PyObject* get_energy(const tarnu::Registration& r) { return check(PyFloat_FromDouble(r.energy)); }
PyObject* get_rmse(const tarnu::Registration& r) { return check(PyFloat_FromDouble(r.rmse)); }
PyObject* get_inlier_rmse(const tarnu::Registration& r) {
    return check(PyFloat_FromDouble(r.inlier_rmse));
}
PyObject* get_inlier_ratio(const tarnu::Registration& r) {
    return check(PyFloat_FromDouble(r.inlier_ratio));
}
PyObject* get_nu(const tarnu::Registration& r) {
    // Py_RETURN_NONE returns a new reference to None when the record has no nu.
    if (!r.nu.has_value()) Py_RETURN_NONE;
    return check(PyFloat_FromDouble(*r.nu));
}
PyObject* get_scale(const tarnu::Registration& r) { return check(PyFloat_FromDouble(r.scale)); }

// R_ij is rotation[3*j + i] (column-major); the arrays are row-major.
double rotation_at(const tarnu::Registration& r, int i, int j) { return r.rotation[3 * j + i]; }

// Row i is scale·R_i0, scale·R_i1, scale·R_i2, t_i; the vector starts at zero, so the last row
// only needs its 1. For example, scale 2, identity rotation and translation (1, 2, 3) give rows
// [2,0,0,1], [0,2,0,2], [0,0,2,3], [0,0,0,1].
PyObject* get_transform(const tarnu::Registration& r) {
    std::vector<double> values(16, 0.0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) values[4 * i + j] = rotation_at(r, i, j) * r.scale;
        values[4 * i + 3] = r.translation[i];
    }
    values[15] = 1.0;
    const std::int64_t shape[2] = {4, 4};
    return float64_array(std::move(values), shape);
}

// values[3i + j] = R_ij turns the column-major storage into row-major order, without the scale.
PyObject* get_rotation(const tarnu::Registration& r) {
    std::vector<double> values(9);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) values[3 * i + j] = rotation_at(r, i, j);
    }
    const std::int64_t shape[2] = {3, 3};
    return float64_array(std::move(values), shape);
}

PyObject* get_translation(const tarnu::Registration& r) {
    std::vector<double> values(r.translation.begin(), r.translation.end());
    const std::int64_t shape[1] = {3};
    return float64_array(std::move(values), shape);
}

// No setter is given, so every attribute is read-only; the all-null row ends the table.
PyGetSetDef g_getset[] = {
    {"iterations", property_getter<get_iterations>, nullptr,
     "Total ICP iterations across all `nu` stages.", nullptr},
    {"converged", property_getter<get_converged>, nullptr,
     "Whether the final stage stopped on `tolerance` rather than its budget.", nullptr},
    {"energy", property_getter<get_energy>, nullptr, "The target energy at the returned transform.",
     nullptr},
    {"rmse", property_getter<get_rmse>, nullptr, "RMS residual over every source point.", nullptr},
    {"inlier_rmse", property_getter<get_inlier_rmse>, nullptr,
     "RMS residual over the pairs the robust metric kept.", nullptr},
    {"inlier_ratio", property_getter<get_inlier_ratio>, nullptr,
     "Fraction of source points counted as inliers.", nullptr},
    {"nu", property_getter<get_nu>, nullptr,
     "The final Welsch parameter, or `None` for the non-robust methods.", nullptr},
    {"transform", property_getter<get_transform>, nullptr,
     "The 4x4 homogeneous transform mapping source onto target; its\n"
     "upper-left block is `scale * rotation`.",
     nullptr},
    {"rotation", property_getter<get_rotation>, nullptr,
     "The 3x3 pure rotation, with `scale` divided out.", nullptr},
    {"translation", property_getter<get_translation>, nullptr, "The translation part of `transform`.",
     nullptr},
    {"scale", property_getter<get_scale>, nullptr,
     "The uniform scale factor, `1.0` unless `estimate_scale` was set.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- apply -----------------------------------------------------------------

constexpr const char* APPLY_PARAMETERS[] = {"points"};

// Exactly one argument, points, given by position or keyword. Each point is mapped with the
// record's rotation, translation and scale, the same parts that make up transform, and the results
// are laid out x, y, z per point for points_to_array.
PyObject* apply_points(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::array<Ref, 1> bound;
    bind_arguments(Signature{"Registration.apply", APPLY_PARAMETERS, 1, 1}, args, kwargs, bound);
    HeldArray held = with_note("points", [&] { return to_float64_array(bound[0].get()); });
    std::vector<Point3> points = points_from_array("points", held);

    const tarnu::Registration& r = record_of(self);
    Similarity transform;
    transform.rotation = r.rotation;
    transform.translation = r.translation;
    transform.scale = r.scale;

    std::vector<double> values;
    // Three coordinates per input point, so the buffer never grows while filling.
    values.reserve(3 * points.size());
    for (const Point3& p : points) {
        const Point3 q = transform.apply(p);
        values.push_back(q.x);
        values.push_back(q.y);
        values.push_back(q.z);
    }
    PyObject* result = points_to_array(std::move(values));
    points.clear();
    held.release();
    return result;
}

PyObject* apply_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] { return apply_points(self, args, kwargs); });
}

// The cast through void(*)() stores a three-argument function as PyCFunction; METH_KEYWORDS makes
// Python call it with the keyword dictionary.
PyMethodDef g_methods[] = {
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(apply_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "apply($self, points)\n--\n\n"
     "Applies the transform \u2014 scale included \u2014 to an `(N, 3)` array of points."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- repr ------------------------------------------------------------------

PyObject* repr_text(PyObject* self) {
    // The size is passed explicitly, so the text need not end in a null character.
    const std::string text = registration_repr(record_of(self));
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* repr_entry(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&] { return repr_text(self); });
}

// ---- the type ----------------------------------------------------------------

void dealloc(PyObject* self) {
    // The type is read before the object is freed. Instances of a type made by PyType_FromSpec
    // hold a reference to it, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

constexpr const char* CLASS_DOC =
    "The result of a registration run.\n"
    "\n"
    "The scalar attributes are plain fields with generated getters; only the\n"
    "three that hand back numpy arrays need code.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {0, nullptr},
};

// Item size 0: every object has the fixed size of RegistrationObject.
PyType_Spec g_spec = {
    "tarnu._tarnu.Registration",
    static_cast<int>(sizeof(RegistrationObject)),
    0,
    // No constructor from Python, no subclassing, no instance dictionary.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

}  // namespace

// PyType_FromSpec can run Python code and give up the lock, so another thread may have stored a
// type in the meantime; the second check keeps the first one stored and drops the newer one.
PyObject* registration_type_object() noexcept {
    if (g_registration_type != nullptr) return g_registration_type;
    PyObject* type = python_call([] { return PyType_FromSpec(&g_spec); });
    if (type == nullptr) return nullptr;
    if (g_registration_type == nullptr) {
        g_registration_type = type;
    } else {
        Py_DECREF(type);
    }
    return g_registration_type;
}

// Without a type, the pending error is reported as unraisable and an internal fault is raised
// instead. The base object's tp_new is called directly, since the type itself has no constructor.
PyObject* wrap_registration(const tarnu::Registration& record) {
    PyObject* type = registration_type_object();
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault("failed to create type object for `Registration`");
    }
    auto object_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    Ref empty = Ref::steal(check(PyTuple_New(0)));
    PyObject* object = check(object_new(reinterpret_cast<PyTypeObject*>(type), empty.get(),
                                        nullptr));
    // Placement new copies the record into memory that Python allocated, where no record has been
    // constructed yet.
    new (&reinterpret_cast<RegistrationObject*>(object)->record) tarnu::Registration(record);
    return object;
}

}  // namespace tarnu::py
