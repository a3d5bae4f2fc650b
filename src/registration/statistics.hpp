// The finishing step: the driver's raw result mapped back to the caller's
// frame, with the statistics of the Registration record.
#pragma once

#include <span>

#include "records/registration_result.hpp"
#include "registration/normalization.hpp"

namespace tarnu {

// The transform in the caller's frame, ν and the energy in the caller's
// units (the kernel's), the rmse over all source points and the inlier
// statistics by the kernel's rule; takes the residuals over. Defined for
// NoKernel and WelschKernel.
template <class Kernel>
Registration finish_registration(const Normalization& norm, RawResult raw, const Kernel& kernel);

// Whether a run carried the source further from the target than it began:
// the squared residuals at its end sum to more than four times those at its
// start, beyond what rounding at the coordinates the residuals were formed
// at can add (2^-26 of `reach`, their largest magnitude, per point; a far
// target point that no residual meets does not count), and the method's own energy
// did not fall below its value at the start (a robust run may push its
// outliers away while it gains inliers).
bool ended_further(std::span<const double> start, std::span<const double> end, double reach,
                   double energy, double start_energy);

}  // namespace tarnu
