// Floats that enclose a double from below and from above, for compact
// copies of values whose bound must hold exactly.
#pragma once

#include <cmath>
#include <limits>

namespace tarnu {

// The largest float not above v (−inf below the float range; NaN stays NaN).
inline float float_below(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// The smallest float not below v (+inf above the float range; NaN stays NaN).
inline float float_above(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

}  // namespace tarnu
