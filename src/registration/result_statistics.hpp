// The finishing step: the driver's raw result mapped back to the caller's
// frame, with the statistics of the Registration record.
#pragma once

#include "records/method.hpp"
#include "records/registration_result.hpp"
#include "registration/normalization.hpp"

namespace tarnu {

// The transform in the caller's frame, ν and the energy in the caller's
// units, the rmse over all source points and the inlier statistics by the
// rule of the run's kernel; takes the residuals over.
Registration finish_registration(const Normalization& norm, RawResult raw, KernelKind kernel);

}  // namespace tarnu
