// The finishing step: the driver's raw result mapped back to the caller's
// frame, with the statistics of the Registration record.
#pragma once

#include "records/registration_result.hpp"
#include "registration/normalization.hpp"

namespace tarnu {

// A residual is an inlier when it lies below INLIER_FACTOR·ν.
inline constexpr double INLIER_FACTOR = 3.0;

// The transform in the caller's frame, ν and the energy in the caller's
// units, the rmse over all source points and the inlier statistics; takes
// the residuals over.
Registration finish_registration(const Normalization& norm, RawResult raw);

}  // namespace tarnu
