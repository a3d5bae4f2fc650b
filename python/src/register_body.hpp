// The body of `register`: the defaults of the method, the start transform, the
// copies of the clouds and the core call with the interpreter lock released.
#pragma once

#include "numpy_array.hpp"
#include "python.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "register_parameters.hpp"

namespace tarnu::py {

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
