// `estimate_normals(points, k=30)`.
#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "arguments.hpp"
#include "conversions.hpp"
#include "defaults/method_defaults.hpp"
#include "entries.hpp"
#include "gil_release.hpp"
#include "guard.hpp"
#include "normals/normal_estimation.hpp"
#include "notes.hpp"
#include "numpy_array.hpp"
#include "python_error.hpp"

namespace tarnu::py {

namespace {

constexpr const char* PARAMETERS[] = {"points", "k"};

PyObject* estimate_normals_call(PyObject* args, PyObject* kwargs) {
    std::array<Ref, 2> bound;
    // Two parameters, both positional, with only points required. bound[1] stays empty when k is
    // not passed.
    bind_arguments(Signature{"estimate_normals", PARAMETERS, 2, 1}, args, kwargs, bound);
    HeldArray held = with_note("points", [&] { return to_float64_array(bound[0].get()); });
    // Only an absent k takes the default: None is a conversion error.
    const std::uint64_t k =
        bound[1] ? with_note("k", [&] { return to_u64(bound[1].get()); }) : DEFAULT_NORMALS_K;
    std::vector<Point3> points = points_from_array("points", held);

    std::expected<std::vector<Point3>, RegistrationError> normals;
    {
        // The lock is released only while `points` and `k` are plain C++ values, and no Python
        // object is touched inside.
        GilRelease unlocked;
        normals = tarnu::estimate_normals(points, k);
    }
    // A failed estimate becomes ValueError with the core's message.
    if (!normals.has_value()) raise(PyExc_ValueError, normals.error().message());

    // Three doubles per normal, in x, y, z order.
    std::vector<double> values;
    values.reserve(3 * normals->size());
    for (const Point3& n : *normals) {
        values.push_back(n.x);
        values.push_back(n.y);
        values.push_back(n.z);
    }
    // The normals are freed before the array is built, so only their flat copy in `values` is
    // alive then.
    normals->clear();
    normals->shrink_to_fit();
    PyObject* result = points_to_array(std::move(values));
    points.clear();
    points.shrink_to_fit();
    held.release();
    return result;
}

}  // namespace

PyObject* estimate_normals_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    // On any failure this returns null with the interpreter's error set.
    return guarded<PyObject*>(nullptr, [&] { return estimate_normals_call(args, kwargs); });
}

}  // namespace tarnu::py
