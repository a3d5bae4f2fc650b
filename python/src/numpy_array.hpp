// The seam between NumPy arrays and the core's point sequences.
//
// NumPy's C array API is fetched on the first conversion in the process, not
// at import, so that the module imports without NumPy. When it cannot be had
// the call ends as an internal fault whose message begins "Failed to access
// NumPy array API capsule", followed by the error NumPy's loading raised; a
// SystemExit or KeyboardInterrupt raised there reaches the caller as it is.
// Nothing is kept of a failed attempt: the next conversion tries again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "owned_ref.hpp"
#include "python.hpp"
#include "records/point.hpp"

namespace tarnu::py {

// A two-dimensional float64 NumPy array held for reading: a strong reference,
// kept from to_float64_array until release() (or the destructor), given back
// exactly once.
class HeldArray {
public:
    HeldArray() noexcept = default;
    explicit HeldArray(Ref array) noexcept : array_(std::move(array)) {}
    HeldArray(HeldArray&&) noexcept = default;
    HeldArray& operator=(HeldArray&&) noexcept = default;
    ~HeldArray() = default;

    bool held() const noexcept { return static_cast<bool>(array_); }
    PyObject* object() const noexcept { return array_.get(); }
    void release() noexcept { array_.reset(); }

private:
    Ref array_;
};

// Where the elements of a held array lie: element [i][j] starts at
// data + i*row_stride + j*column_stride (strides in bytes, either sign).
struct ArrayView {
    const char* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t row_stride = 0;
    std::int64_t column_stride = 0;

    double at(std::int64_t i, std::int64_t j) const;
};

ArrayView view_of(const HeldArray& array);

// An (any, any) float64 array from any object: a 2-D float64 ndarray as it
// is, anything else through NumPy's conversion with a forced cast. NumPy's
// own error for an object it cannot convert; TypeError when the result does
// not have two dimensions.
HeldArray to_float64_array(PyObject* object);

// The rows of an (N, 3) array as points, in row order. ValueError
// "<name> must have shape (N, 3), got [N, M]" for another column count.
// The held array is converted again first, with `name` as the parameter
// named in the note of its error: it may have changed since it was held.
std::vector<Point3> points_from_array(const char* name, HeldArray& array);

// A new C-ordered, writable (N, 3) float64 array that takes over the buffer
// of 3N values.
PyObject* points_to_array(std::vector<double>&& values);

// A new C-ordered, writable float64 array of the given shape (one or two
// dimensions) taking over the buffer of values.
PyObject* float64_array(std::vector<double>&& values, std::span<const std::int64_t> shape);

}  // namespace tarnu::py
