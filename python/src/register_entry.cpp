// `register(source, target, *, ...)`: binding and conversion of the
// arguments, in parameter order, then the body and the result object.
#include <array>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "conversions.hpp"
#include "entries.hpp"
#include "guard.hpp"
#include "notes.hpp"
#include "numpy_array.hpp"
#include "owned_ref.hpp"
#include "python_error.hpp"
#include "register_body.hpp"
#include "registration_type.hpp"
#include "text.hpp"

namespace tarnu::py {

namespace {

constexpr const char* PARAMETERS[] = {
    "source",       "target",     "method",   "target_normals", "init",
    "max_iterations", "tolerance", "anderson_m", "nu_begin_k",   "nu_end_k",
    "nu_alpha",     "nu_neighbors", "max_line_search", "normalize", "estimate_scale",
    "scale_bounds",
};
constexpr std::size_t PARAMETER_COUNT = std::size(PARAMETERS);

enum Parameter : std::size_t {
    SOURCE, TARGET, METHOD, TARGET_NORMALS, INIT, MAX_ITERATIONS, TOLERANCE, ANDERSON_M,
    NU_BEGIN_K, NU_END_K, NU_ALPHA, NU_NEIGHBORS, MAX_LINE_SEARCH, NORMALIZE, ESTIMATE_SCALE,
    SCALE_BOUNDS,
};

bool absent(const Ref& argument) { return !argument || argument.get() == Py_None; }

template <class T, class Convert>
std::optional<T> optional_option(const Ref& argument, const char* name, Convert convert) {
    if (absent(argument)) return std::nullopt;
    return with_note(name, [&] { return convert(argument.get()); });
}

std::optional<ScaleBounds> extract_scale_bounds(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return with_note("scale_bounds", [&] {
        if (!PyTuple_Check(object)) {
            raise(PyExc_TypeError,
                  concat("'", type_name(object), "' object cannot be converted to 'tuple'"));
        }
        const Py_ssize_t length = PyTuple_Size(object);
        if (length != 2) {
            raise(PyExc_ValueError, concat("expected tuple of length 2, but got tuple of length ",
                                           std::to_string(length)));
        }
        ScaleBounds bounds;
        bounds.lower = to_f64(PyTuple_GetItem(object, 0));
        bounds.upper = to_f64(PyTuple_GetItem(object, 1));
        return bounds;
    });
}

PyObject* parse_register_arguments(PyObject* args, PyObject* kwargs) {
    std::array<Ref, PARAMETER_COUNT> bound;
    bind_arguments(Signature{"register", PARAMETERS, 2, 2}, args, kwargs, bound);

    // Declared so that a failure gives back target_normals, target, source
    // and then the method text.
    std::string method_text(DEFAULT_METHOD);
    RegisterArguments a;
    a.source = with_note("source", [&] { return to_float64_array(bound[SOURCE].get()); });
    a.target = with_note("target", [&] { return to_float64_array(bound[TARGET].get()); });
    if (bound[METHOD]) {
        method_text = with_note("method", [&] { return to_text(bound[METHOD].get()); });
    }
    a.method = method_text;
    if (!absent(bound[TARGET_NORMALS])) {
        a.target_normals = with_note("target_normals", [&] {
            return to_float64_array(bound[TARGET_NORMALS].get());
        });
    }
    a.init = absent(bound[INIT]) ? nullptr : bound[INIT].get();
    a.max_iterations = optional_option<std::uint64_t>(bound[MAX_ITERATIONS], "max_iterations", to_u64);
    a.tolerance = optional_option<double>(bound[TOLERANCE], "tolerance", to_f64);
    a.anderson_m = optional_option<std::uint64_t>(bound[ANDERSON_M], "anderson_m", to_u64);
    a.nu_begin_k = optional_option<double>(bound[NU_BEGIN_K], "nu_begin_k", to_f64);
    a.nu_end_k = optional_option<double>(bound[NU_END_K], "nu_end_k", to_f64);
    a.nu_alpha = optional_option<double>(bound[NU_ALPHA], "nu_alpha", to_f64);
    a.nu_neighbors = optional_option<std::uint64_t>(bound[NU_NEIGHBORS], "nu_neighbors", to_u64);
    a.max_line_search =
        optional_option<std::uint64_t>(bound[MAX_LINE_SEARCH], "max_line_search", to_u64);
    a.normalize = optional_option<bool>(bound[NORMALIZE], "normalize", to_bool);
    a.estimate_scale = optional_option<bool>(bound[ESTIMATE_SCALE], "estimate_scale", to_bool);
    a.scale_bounds = extract_scale_bounds(bound[SCALE_BOUNDS].get());

    const tarnu::Registration record = register_body(std::move(a));
    return wrap_registration(record);
}

}  // namespace

PyObject* register_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] { return parse_register_arguments(args, kwargs); });
}

}  // namespace tarnu::py
