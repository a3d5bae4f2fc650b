// The repr of a Registration and its number forms. Needs no Python.
#pragma once

#include <string>

#include "records/registration_result.hpp"

namespace tarnu::py {

// Five significant digits, e.g. "1.2346e-3", "2.5000e2", "-0.0000e0"; the
// exponent has no plus sign and no leading zeros. "NaN", "inf", "-inf".
std::string scientific4(double value);

// Four decimals, e.g. "0.0312", "99999.7000", "-0.0000". "NaN", "inf", "-inf".
std::string fixed4(double value);

// "Registration(iterations=…, converged=…, rmse=…, inlier_rmse=…,
// inlier_ratio=…, energy=…)", with ", scale=…" before the parenthesis when
// the scale is not exactly 1.0 (NaN included).
std::string registration_repr(const tarnu::Registration& r);

}  // namespace tarnu::py
