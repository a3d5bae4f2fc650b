// The body of `register`: the defaults of the method, the start transform, the
// copies of the clouds and the core call with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "defaults/method_defaults.hpp"
#include "numpy_array.hpp"
#include "python.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"

namespace tarnu::py {

// The converted arguments of one call; an absent (or None) option is empty.
// The held arrays are given back in the order target_normals, target,
// source (reverse order of the members).
struct RegisterArguments {
    HeldArray source;
    HeldArray target;
    std::string_view method = DEFAULT_METHOD;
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

// Takes over the held arrays and gives each back on every path. Returns the
// core's record, or throws PythonError (ValueError for the body's checks and
// for every error of the core).
tarnu::Registration register_body(RegisterArguments arguments);

// The start transform from `init`: None/absent, "centroids" or "identity" in
// any ASCII case, or a 4x4 matrix. An object that does not convert gives the
// module's ValueError, unless the error is no Exception or a MemoryError:
// that one goes on unchanged.
InitialTransform parse_init(PyObject* init);

// The similarity nearest to a 4x4 matrix's upper-left block and its last
// column; row 3 is not read.
Similarity similarity_from_matrix(const HeldArray& matrix);

}  // namespace tarnu::py
