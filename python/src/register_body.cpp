/*
 * Turns the bound arguments of `register` into a core call. The method name is checked first. The
 * config is then built from the method's defaults, the options that were given and the start
 * transform. The source, target and optional normal arrays are copied into point vectors. The core
 * runs on those copies with the interpreter lock released. Each error, whether from these checks
 * or from the core, surfaces as a Python exception thrown as PythonError.
 */
#include "register_body.hpp"

#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "conversions.hpp"
#include "geometry/decompositions.hpp"
#include "geometry/rigid_motion.hpp"
#include "base/small_matrix.hpp"
#include "gil_release.hpp"
#include "python_error.hpp"
#include "quoted.hpp"
#include "registration/entry.hpp"
#include "text.hpp"

namespace tarnu::py {

namespace {

// Never returns: the ValueError lists every name of METHOD_NAMES, each quoted and separated by ",
// ".
[[noreturn]] void unknown_method(std::string_view name) {
    std::string expected;
    for (std::string_view candidate : METHOD_NAMES) {
        if (!expected.empty()) expected += ", ";
        expected += quoted(candidate);
    }
    raise(PyExc_ValueError, concat("unknown method ", quoted(name), "; expected one of ", expected));
}

// The method's defaults, with every option that was given in place of its
// default.
RegistrationConfig fill_config(Method method, const RegisterArguments& a) {
    RegistrationConfig config = default_config(method);
    // Rows without a config setting (a null-pointer `setting`) are skipped at compile time; an
    // engaged optional replaces the default, an empty one keeps it.
    for_each_register_parameter([&](const auto& row) {
        if constexpr (!std::is_null_pointer_v<decltype(row.setting)>) {
            if (const auto& given = a.*row.field) config.*row.setting = *given;
        }
    });
    // When estimate_scale is left out, giving scale_bounds asks for scale
    // estimation, whatever their value.
    if (!a.estimate_scale.has_value()) config.estimate_scale = a.scale_bounds.has_value();
    return config;
}

// Folds only the ASCII letters, so "Identity" or "CENTROIDS" match while non-ASCII bytes pass
// through unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string shape_text(const ArrayView& view) {
    return concat("[", std::to_string(view.rows), ", ", std::to_string(view.columns), "]");
}

}  // namespace

InitialTransform parse_init(PyObject* init) {
    if (init == nullptr || init == Py_None) return InitialTransform::centroids();

    std::string text;
    // A str whose text cannot be had as UTF-8 falls through to the matrix conversion below.
    if (PyUnicode_Check(init) && text_if_utf8(init, text)) {
        const std::string lower = ascii_lower(text);
        if (lower == "centroids") return InitialTransform::centroids();
        if (lower == "identity") return InitialTransform::identity();
        raise(PyExc_ValueError, concat("unknown init ", quoted(text),
                                       "; expected 'centroids', 'identity', or a 4x4 matrix"));
    }

    HeldArray matrix;
    bool converted = true;
    try {
        matrix = to_float64_array(init);
    } catch (const PythonError&) {
        converted = false;  // handled below, outside the handler (thread_exit.hpp)
    }
    if (!converted) {
        // Only a failed conversion gets the message below: an interrupt, an
        // exit, an exhausted allocator or a panic goes on as it is.
        if (!PyErr_ExceptionMatches(PyExc_Exception) ||
            PyErr_ExceptionMatches(PyExc_MemoryError)) {
            throw_pending();
        }
        clear_python_error();
        raise(PyExc_ValueError, "init must be 'centroids', 'identity', or a 4x4 matrix");
    }
    const ArrayView view = view_of(matrix);
    if (view.rows != 4 || view.columns != 4) {
        // The reference is given back before raising; the message uses only the view's row and
        // column counts, which stay valid.
        matrix.release();
        raise(PyExc_ValueError, concat("init matrix must have shape (4, 4), got ", shape_text(view)));
    }
    // Reads through the held array, so the release must come after this call.
    const Similarity s = similarity_from_matrix(matrix);
    matrix.release();
    return InitialTransform::from_matrix(s);
}

Similarity similarity_from_matrix(const HeldArray& matrix) {
    const ArrayView m = view_of(matrix);
    Mat3 a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) at(a, i, j) = m.at(i, j);
    }
    Similarity s;
    s.translation = {m.at(0, 3), m.at(1, 3), m.at(2, 3)};
    const std::optional<Svd3> svd = svd3(a);
    if (svd.has_value()) {
        const SvdRotation nearest = rotation_from_svd(svd->u, svd->vt);
        s.rotation = nearest.rotation;
        // A reflected nearest rotation makes the smallest singular value count negatively. For
        // singular values 2, 2, 2 with no reflection the scale is (2+2+2)/3 = 2; flagged as
        // reflected it would be (2+2-2)/3 ≈ 0.667.
        const double smallest = nearest.reflected ? -svd->sigma[2] : svd->sigma[2];
        s.scale = ((svd->sigma[0] + svd->sigma[1]) + smallest) / 3.0;
    } else {
        // Without a decomposition the block itself is kept as the rotation, with scale 1.
        s.rotation = a;
        s.scale = 1.0;
    }
    return s;
}

tarnu::Registration register_body(RegisterArguments arguments) {
    // Checked before any conversion, so an unknown method is reported ahead of any array or init
    // error.
    const std::optional<Method> method = parse_method(arguments.method);
    if (!method.has_value()) unknown_method(arguments.method);

    RegistrationConfig config = fill_config(*method, arguments);
    config.init = parse_init(arguments.init);

    // Freed in the order normals, target, source when the body ends.
    const std::vector<Point3> source = points_from_array("source", arguments.source);
    const std::vector<Point3> target = points_from_array("target", arguments.target);
    std::optional<std::vector<Point3>> normals;
    if (arguments.target_normals.held()) {
        normals = points_from_array("target_normals", arguments.target_normals);
        // The normals' array is given back as soon as it is copied; source and target stay held in
        // `arguments` until the body ends.
        arguments.target_normals.release();
    }

    std::expected<tarnu::Registration, RegistrationError> result;
    {
        // Only the C++ copies and the config are used inside this scope, so no Python object is
        // touched while the lock is released.
        GilRelease unlocked;
        if (normals.has_value()) {
            result = register_with_normals(source, target,
                                           std::span<const Point3>(*normals), config);
        } else {
            result = register_clouds(source, target, config);
        }
    }
    // Every core error becomes a ValueError carrying the core's message.
    if (!result.has_value()) raise(PyExc_ValueError, result.error().message());
    return *result;
}

}  // namespace tarnu::py
