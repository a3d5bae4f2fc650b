// Number forms of the Registration repr.
#pragma once

#include <string>

namespace tarnu::py {

// Five significant digits, e.g. "1.2346e-3", "2.5000e2", "-0.0000e0"; the
// exponent has no plus sign and no leading zeros. "NaN", "inf", "-inf".
std::string scientific4(double value);

// Four decimals, e.g. "0.0312", "99999.7000", "-0.0000". "NaN", "inf", "-inf".
std::string fixed4(double value);

}  // namespace tarnu::py
