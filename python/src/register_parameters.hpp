// The parameters of `register`, one row each in parameter order, and the
// record their converted arguments go into. The binding reads everything
// that lists the parameters from the rows: the names and their order, the
// conversion of each argument and the field it fills, and the option of the
// configuration it replaces. The text signature is written out below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "conversions.hpp"
#include "defaults/method_defaults.hpp"
#include "numpy_array.hpp"
#include "python.hpp"
#include "records/registration_config.hpp"

namespace tarnu::py {

inline constexpr const char* REGISTER_FUNCTION_NAME = "register";

// The converted arguments of one call; an absent (or None) option is empty.
// The members are destroyed in reverse order: the held arrays are given back
// in the order target_normals, target, source, and the method text is freed
// after them.
struct RegisterArguments {
    std::string method{DEFAULT_METHOD};
    HeldArray source;
    HeldArray target;
    HeldArray target_normals;  // not held when no normals were given
    PyObject* init = nullptr;  // borrowed; null when absent or None
    std::optional<std::uint64_t> max_iterations;
    std::optional<double> tolerance;
    std::optional<std::uint64_t> anderson_m;
    std::optional<double> nu_begin_k;
    std::optional<double> nu_end_k;
    std::optional<double> nu_alpha;
    std::optional<std::uint64_t> nu_neighbors;
    std::optional<std::uint64_t> max_line_search;
    std::optional<bool> normalize;
    std::optional<bool> estimate_scale;
    std::optional<ScaleBounds> scale_bounds;
};

// What a caller may leave out.
enum class Omit : std::uint8_t {
    Never,        // required and positional; None is converted like any object
    OwnDefault,  // keyword-only, with a default of its own; None is converted (and fails)
    OrNone,       // keyword-only: None is the same as leaving it out
};

// One parameter: its name, the field of RegisterArguments that its argument
// fills through `convert`, and, for a plain option, the option of the
// configuration that the argument replaces when given (else nullptr).
template <class Field, class Value, class Setting = std::nullptr_t>
struct Parameter {
    const char* name;
    Omit omit;
    Field RegisterArguments::*field;
    Value (*convert)(PyObject*);
    Setting setting = nullptr;
};

template <class Field, class Value>
constexpr Parameter<Field, Value> positional(const char* name, Field RegisterArguments::*field,
                                             Value (*convert)(PyObject*)) {
    return {name, Omit::Never, field, convert};
}

template <class Field, class Value>
constexpr Parameter<Field, Value> with_own_default(const char* name,
                                                   Field RegisterArguments::*field,
                                                   Value (*convert)(PyObject*)) {
    return {name, Omit::OwnDefault, field, convert};
}

template <class Field, class Value>
constexpr Parameter<Field, Value> optional_argument(const char* name, Field RegisterArguments::*field,
                                                    Value (*convert)(PyObject*)) {
    return {name, Omit::OrNone, field, convert};
}

template <class Value>
constexpr Parameter<std::optional<Value>, Value, Value RegistrationConfig::*> option(
    const char* name, std::optional<Value> RegisterArguments::*field, Value (*convert)(PyObject*),
    Value RegistrationConfig::*setting) {
    return {name, Omit::OrNone, field, convert, setting};
}

// `init` is read by the body, not converted here.
inline PyObject* borrowed(PyObject* object) { return object; }

inline constexpr std::tuple REGISTER_PARAMETERS{
    positional("source", &RegisterArguments::source, to_float64_array),
    positional("target", &RegisterArguments::target, to_float64_array),
    with_own_default("method", &RegisterArguments::method, to_text),
    optional_argument("target_normals", &RegisterArguments::target_normals, to_float64_array),
    optional_argument("init", &RegisterArguments::init, borrowed),
    option("max_iterations", &RegisterArguments::max_iterations, to_u64, &RegistrationConfig::max_iterations),
    option("tolerance", &RegisterArguments::tolerance, to_f64, &RegistrationConfig::tolerance),
    option("anderson_m", &RegisterArguments::anderson_m, to_u64, &RegistrationConfig::anderson_m),
    option("nu_begin_k", &RegisterArguments::nu_begin_k, to_f64, &RegistrationConfig::nu_begin_k),
    option("nu_end_k", &RegisterArguments::nu_end_k, to_f64, &RegistrationConfig::nu_end_k),
    option("nu_alpha", &RegisterArguments::nu_alpha, to_f64, &RegistrationConfig::nu_alpha),
    option("nu_neighbors", &RegisterArguments::nu_neighbors, to_u64, &RegistrationConfig::nu_neighbors),
    option("max_line_search", &RegisterArguments::max_line_search, to_u64,
           &RegistrationConfig::max_line_search),
    option("normalize", &RegisterArguments::normalize, to_bool, &RegistrationConfig::normalize),
    option("estimate_scale", &RegisterArguments::estimate_scale, to_bool,
           &RegistrationConfig::estimate_scale),
    option("scale_bounds", &RegisterArguments::scale_bounds, to_scale_bounds,
           &RegistrationConfig::scale_bounds),
};

// Calls visit(row) for every row, in parameter order.
template <class Visit>
constexpr void for_each_register_parameter(Visit&& visit) {
    std::apply([&](const auto&... row) { (visit(row), ...); }, REGISTER_PARAMETERS);
}

inline constexpr std::size_t REGISTER_PARAMETER_COUNT = std::tuple_size_v<decltype(REGISTER_PARAMETERS)>;

inline constexpr std::array<const char*, REGISTER_PARAMETER_COUNT> REGISTER_PARAMETER_NAMES = [] {
    std::array<const char*, REGISTER_PARAMETER_COUNT> names{};
    std::size_t i = 0;
    for_each_register_parameter([&](const auto& row) { names[i++] = row.name; });
    return names;
}();

static_assert([] {
    for (std::size_t i = 0; i < REGISTER_PARAMETER_COUNT; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (std::string_view(REGISTER_PARAMETER_NAMES[i]) == REGISTER_PARAMETER_NAMES[j]) return false;
        }
    }
    return true;
}(), "every parameter has a name of its own");

// The positional parameters, all of them required. They come first: the
// binding takes the first ones as those that may be given by position.
inline constexpr std::size_t REGISTER_POSITIONAL_COUNT = [] {
    std::size_t count = 0;
    for_each_register_parameter([&](const auto& row) { count += row.omit == Omit::Never ? 1 : 0; });
    return count;
}();
static_assert([] {
    std::size_t index = 0;
    bool leading = true;
    for_each_register_parameter([&](const auto& row) {
        leading = leading && (row.omit == Omit::Never) == (index < REGISTER_POSITIONAL_COUNT);
        ++index;
    });
    return leading;
}(), "the positional parameters come first");

// The doc text of register: its text signature, then the line "--" and an
// empty line. It names the parameters of the table above in their order.
inline constexpr char REGISTER_DOC[] =
    "register(source, target, *, method=\"robust_icp\", target_normals=None, init=None, "
    "max_iterations=None, tolerance=None, anderson_m=None, nu_begin_k=None, nu_end_k=None, "
    "nu_alpha=None, nu_neighbors=None, max_line_search=None, normalize=None, "
    "estimate_scale=None, scale_bounds=None)\n--\n\n";

}  // namespace tarnu::py
