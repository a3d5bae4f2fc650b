// The convergence test of an iteration: how far the transform moved.
#pragma once

#include "records/similarity.hpp"

namespace tarnu {

// Euclidean distance between the 3×4 blocks [s·R | t] of two transforms.
double transform_change(const Similarity& t, const Similarity& prev);

}  // namespace tarnu
